/*
 * Gives every window the same database handle, a function-local static made at the first call, the
 * company name built into the program, and its start-up setup.
 */
#include "app/program.h"

#include <QApplication>

#include "app/document_opener.h"
#include "app/form.h"
#include "app/window_titles.h"

ardonDatabase& theDatabase() {
  static ardonDatabase database(dbDatabase::accessReadWrite, 1048576, 4194304, 65536, 1);
  return database;
}

const char* companyName() { return TORVIK_COMPANY_NAME; }

void setUpProgram() {
  QApplication::setApplicationName(QStringLiteral("Ardon SMS"));
  useProgramFont();
  useProgramLanguage();
  useDocumentOpener();
  useReadableWindowTitles();
}
