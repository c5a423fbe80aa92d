// Test helper: checks a possibly damaged database file, then opens it with
// the sample table declared.
//   open_damaged <name> <file>
// Prints "checked <issues>", then "opened <rows> <issues>" (the rows read
// back through a cursor and a select by each index, and what the integrity
// checker finds in the file once closed) followed by "damage <kinds>" (the
// dbDamage of each issue kept, as numbers), "refused <message>" or
// "exception <class> <message>". A crash or a hang (ended by the alarm) shows
// in the exit status.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/integrity_check.h"
#include "tests/engine/helpers/sample_database.h"
#include "tests/support/error_capture.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  alarm(60);
  printf("checked %llu\n", static_cast<unsigned long long>(dbCheckFile(argv[2]).issueCount));
  fflush(stdout);
  dbTableDescriptor* table = sample::declareItem();
  {
    RecordingDatabase db;
    try {
      if (db.open(argv[1], argv[2])) {
        int rows = -1;
        try {
          rows = sample::readBack(db, *table);
        } catch (const dbException& e) {  // reported as rows -1: an opened file must read back
          fprintf(stderr, "reading back failed with error %d\n", e.getErrCode());
          db.rollback();
        }
        db.close();
        dbIntegrityReport report = dbCheckFile(argv[2]);
        printf("opened %d %llu\n", rows, static_cast<unsigned long long>(report.issueCount));
        std::string kinds;
        for (const dbIntegrityIssue& issue : report.issues) kinds += " " + std::to_string(static_cast<int>(issue.kind));
        printf("damage%s\n", kinds.c_str());
      } else {
        printf("refused %s\n", db.lastMessage().c_str());
      }
    } catch (const dbException& e) {
      printf("exception %d %s\n", e.getErrCode(), e.getMsg() != nullptr ? e.getMsg() : "");
    }
  }
  delete table;
  return 0;
}
