// Test helper: fills "BulkRow" a transaction of `rows` rows at a time (see
// bulk_rows.h) until it is killed, a fault point ends it, or `transactions`
// have committed.
//   bulk_writer <name> <file> <rows> <transactions>
// Prints "start <t>" with the transactions found committed at open,
// "committed <t>" after each commit returns and "done <t>" before it closes
// the database at the end.
#include <cstdio>
#include <cstdlib>

#include "engine/query/cursor.h"
#include "tests/engine/helpers/bulk_rows.h"
#include "tests/engine/helpers/child_report.h"

REGISTER(BulkRow);

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  dbDatabase db;
  if (!db.open(argv[1], argv[2])) return 1;
  int4 rows = atoi(argv[3]);
  nat4 t = dbCursor<BulkRow>().select() / static_cast<nat4>(rows);
  db.commit();
  report("start", t);
  for (int n = atoi(argv[4]); n > 0; n--) {
    t += 1;
    for (int4 key : bulk::keysOf(t, rows)) {
      BulkRow row{key, static_cast<int4>(t)};
      insert(row);
    }
    db.commit();
    report("committed", t);
  }
  report("done", t);
  db.close();
  return 0;
}
