// A copy of `torvik send` for the tests that run it in a process of its own:
// the program's command with the test's services in place of the built-in
// ones. Usage:
//   send_command_copy <database name> <vendor base URL> <FCM base URL> <CA file> <secrets file> <send arguments...>
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/send_command.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <database> <vendor URL> <FCM URL> <CA file> <secrets file> <arguments...>\n",
                 argv[0]);
    return 100;
  }
  theDatabase();
  std::setlocale(LC_ALL, "");
  SendCommandSetup setup;
  setup.databaseName = argv[1];
  setup.services.vendor.baseUrl = argv[2];
  setup.services.vendor.password = "vendor-pw-1";
  setup.services.fcm.baseUrl = argv[3];
  setup.services.fcm.caFile = argv[4];
  const std::string secrets = argv[5];
  setup.secretStore = [secrets] { return secretFileStore(secrets); };
  return runSendCommand(std::vector<std::string>(argv + 6, argv + argc), setup);
}
