// Children fill a table a transaction of many rows at a time, so that every
// commit places the rows in the table's T-tree and writes its hash chains
// anew, and die in the middle: killed at a random instant (in the inserts,
// the rewriting of chains, the placement or the flushes) or ended at a fault
// point of the commit or of the file growth. After every death the file as
// left passes the integrity check, and a fresh open finds exactly the rows of
// the last commit that took effect, each through both indices. The file lies
// on a real disk file system (an ext4 image when run as root).
//
// TORVIK_BULK_ROUNDS=<n> sets the number of children (default 10).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "engine/database.h"
#include "engine/integrity_check.h"
#include "engine/query/cursor.h"
#include "engine/query/index_search.h"
#include "engine/query/query.h"
#include "tests/engine/crash_deaths.h"
#include "tests/engine/helpers/bulk_rows.h"
#include "tests/support/disk_dir.h"
#include "tests/support/shared_objects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_helpers.h"

REGISTER(BulkRow);

namespace {

constexpr int4 kRows = 20000;          // a transaction's: enough for its commit to rewrite the chains
constexpr int kTransactionsPerChild = 3;  // of a child that dies at a fault point
constexpr int kTransactionsUntilKilled = 1000000;  // never reached before the kill
constexpr int kKillWithinMs = 60;  // a child's first transactions take about this long here
constexpr nat4 kTransactionsPerFile = 6;  // then a new file, so that a check stays short

// The transactions committed in the file, found by a fresh open, after
// checking that the rows are exactly theirs through both indices.
nat4 committedRows(const std::string& name, const std::string& file) {
  dbDatabase db;
  EXPECT_TRUE(db.open(name.c_str(), file.c_str()));
  if (!db.isOpen()) return 0;
  dbCursor<BulkRow> rows;
  int4 n = rows.select();
  EXPECT_EQ(n % kRows, 0) << n << " rows";
  nat4 t = static_cast<nat4>(n / kRows);

  dbSelectStatistics& stats = dbSelectStatistics::ofThisThread();
  stats.clear();
  int4 key = 0, high = 0;
  dbQuery equal{"key = ", &key}, range{"key between ", &key, " and ", &high};
  dbCursor<BulkRow> found;
  for (; key <= n; key++) {
    int expected = key < n ? 1 : 0;  // the first key of the next transaction is not there
    if (found.select(equal, dbViewOnly) != expected || (expected && found->batch != key / kRows + 1)) {
      ADD_FAILURE() << "key " << key << " through the hash index";
      break;
    }
  }
  key = -1;
  high = n + kRows;
  EXPECT_EQ(found.select(range, dbViewOnly), n) << "through the T-tree";
  for (int4 next = 0; next < n; next++, found.next()) {
    if (found->key != next) {
      ADD_FAILURE() << "key " << found->key << " where " << next << " belongs";
      break;
    }
  }
  EXPECT_EQ(stats.sequentialScans, 0u);
  db.commit();
  db.close();
  return t;
}

TEST(BulkCrashTest, DeathsInBulkCommitsLeaveTheLastCommit) {
  DiskDir dir(256);
  std::mt19937 rng(20261213);
  const int rounds = envNumber("TORVIK_BULK_ROUNDS", 10);
  std::vector<std::string> names;
  std::string name, file;
  nat4 committed = 0;
  int kills = 0, faults = 0;
  for (int i = 0; i < rounds && !HasFailure(); i++) {
    if (file.empty() || committed >= kTransactionsPerFile) {
      if (!file.empty()) std::remove(file.c_str());
      name = uniqueName("bulk");
      names.push_back(name);
      file = dir.file(name + ".rvd");
      committed = 0;
      dbDatabase db;  // the file and its table, so that a child killed in its open finds them
      ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
      db.close();
    }
    // Every other child is killed; the others end at the fault points in turn.
    Death death = i % 2 ? Death::killed : static_cast<Death>(i / 2 % (kDeaths - 1));
    int count = 1 + static_cast<int>(rng() % kTransactionsPerChild);
    int killAfterUs = static_cast<int>(rng() % (kKillWithinMs * 1000));
    SCOPED_TRACE("child " + std::to_string(i) + ", death " + std::to_string(static_cast<int>(death)) + ", count " +
                 std::to_string(count) + ", kill after " + std::to_string(killAfterUs) + " us");
    int transactions = death == Death::killed ? kTransactionsUntilKilled : kTransactionsPerChild;
    ChildProcess child("bulk_writer", {name, file, std::to_string(kRows), std::to_string(transactions)},
                       deathEnvironment(death, count));
    if (death == Death::killed) {
      // The reports wait in the pipe meanwhile.
      std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs));
      child.kill(SIGKILL);
    }
    ChildRun run = watchChild(child, committed, 0);
    kills += death == Death::killed && WIFSIGNALED(run.status);
    faults += endedAtFaultPoint(run);

    dbIntegrityReport left = dbCheckFile(file.c_str());
    EXPECT_TRUE(left.clean()) << "as left:\n" << left.summary();
    nat4 t = committedRows(name, file);
    expectTransactionAfterDeath(death, run, t);
    ASSERT_GE(t, committed);
    committed = t;
    dbIntegrityReport recovered = dbCheckFile(file.c_str());
    EXPECT_TRUE(recovered.clean()) << "after the open:\n" << recovered.summary();
  }
  for (const std::string& n : names) removeSharedObjects(n);
  EXPECT_EQ(kills, rounds / 2);
  printf("%d kills, %d deaths at fault points, %u transactions in the last file\n", kills, faults, committed);
}

}  // namespace
