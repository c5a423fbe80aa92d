// The program's entry. The table descriptors have registered themselves
// already; the database object comes next, before any window, and lives until
// the process ends. The main window opens the database when it is first shown
// and leaves it open when the program ends.
//
// "torvik send ..." runs the bulk send of the command line instead
// (app/send_command.h), without a display.
#include <QApplication>

#include <clocale>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "app/send_command.h"

int main(int argc, char** argv) {
  theDatabase();
  if (argc >= 2 && std::string(argv[1]) == "send") {
    std::setlocale(LC_ALL, "");
    return runSendCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  QApplication application(argc, argv);
  setUpProgram();
  TMainForm form;
  form.show();
  return application.exec();
}
