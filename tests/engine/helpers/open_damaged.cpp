// Test helper: checks a possibly damaged database file, then opens it with
// the sample table declared, reads it back and changes it.
//   open_damaged <name> <file>
// Prints "checked <issues><kinds>" (the integrity checker's issue count and
// the dbDamage of each issue kept, as numbers), then "refused <message>",
// "exception <class> <message>" or "opened"; after "opened": "read <rows>"
// or "read-failed <class> <message>", then "wrote" or "write-failed <class>
// <message>", then "damage <issues><kinds>" as the checker finds the file
// once closed. A crash or a hang (ended by the alarm) shows in the exit
// status.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/integrity_check.h"
#include "tests/engine/helpers/sample_database.h"
#include "tests/support/error_capture.h"

namespace {

std::string checked(const char* file) {
  dbIntegrityReport report = dbCheckFile(file);
  std::string line = std::to_string(report.issueCount);
  for (const dbIntegrityIssue& issue : report.issues) line += " " + std::to_string(static_cast<int>(issue.kind));
  return line;
}

std::string failure(const char* what, const dbException& e) {
  return std::string(what) + " " + std::to_string(e.getErrCode()) + " " + (e.getMsg() != nullptr ? e.getMsg() : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  alarm(60);
  printf("checked %s\n", checked(argv[2]).c_str());
  fflush(stdout);
  dbTableDescriptor* table = sample::declareItem();
  {
    RecordingDatabase db;
    try {
      if (db.open(argv[1], argv[2])) {
        printf("opened\n");
        try {
          printf("read %d\n", sample::readBack(db, *table));
        } catch (const dbException& e) {
          printf("%s\n", failure("read-failed", e).c_str());
          db.rollback();
        }
        try {
          sample::writeSome(db, *table);
          printf("wrote\n");
        } catch (const dbException& e) {
          printf("%s\n", failure("write-failed", e).c_str());
          db.rollback();
        }
        db.close();
        printf("damage %s\n", checked(argv[2]).c_str());
      } else {
        printf("refused %s\n", db.lastMessage().c_str());
      }
    } catch (const dbException& e) {
      printf("%s\n", failure("exception", e).c_str());
    }
  }
  delete table;
  return 0;
}
