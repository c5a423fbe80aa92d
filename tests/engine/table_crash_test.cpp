// Child processes run seeded random transactions on a table with hash and
// T-tree indices, through cursors: inserts, updates that change keys and
// sizes, removes, and work rolled back. They die in the middle: killed at a
// random moment, or ended at a fault point of the commit or of the file
// growth. Between the children the declaration of the table changes (a field
// added, removed or converted, indices added and dropped), so deaths also hit
// the conversion at open. After every death the file passes the integrity
// check and holds, through its rows and through its indices, exactly the
// state of the last commit that took effect. A transaction that cannot grow
// the file fails, and its rollback leaves the last commit usable.
//
// The default run is short. TORVIK_CRASH_ROUNDS=<n> sets the number of
// children, TORVIK_CRASH_SEED=<n> the seed of the workload, for example
//   TORVIK_CRASH_ROUNDS=3000 build/tests/engine/engine_table_crash_test
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/integrity_check.h"
#include "engine/query/index_search.h"
#include "tests/engine/crash_deaths.h"
#include "tests/engine/helpers/table_workload.h"
#include "tests/support/child_process.h"
#include "tests/support/shared_objects.h"
#include "tests/support/error_capture.h"
#include "tests/support/file_limit.h"
#include "tests/support/loop_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_helpers.h"

namespace {

constexpr int kTransactionsPerChild = 8;
constexpr nat4 kDiskFullSeed = 5;  // the workload before the disk is full
constexpr int kTransactionsToGrow = 40;  // a new file grows a few times in these
constexpr int kTransactionsUntilKilled = 1000000;  // never reached before the kill
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultRounds = 100;
#else
constexpr int kDefaultRounds = 300;
#endif

struct TestDatabase {
  std::string name;
  std::string file;
  ledger::Model model;  // at the last transaction found committed
  int variant = 0;      // the declaration the stored table follows
};

// Compares the table, in a transaction of its database, with the model:
// every row, and what the code and rank conditions select, which an index
// answers where the field has one.
void expectModel(ledger::Table& table, const ledger::Model& model) {
  EXPECT_EQ(ledger::difference(table.rows(), model.rows), "");
  dbSelectStatistics& stats = dbSelectStatistics::ofThisThread();
  stats.clear();
  EXPECT_EQ(ledger::codeMismatch(table, model), "");
  dbFieldDescriptor* code = ledger::fieldOf(table.descriptor(), "code");
  if (code->hashIndex || code->treeIndex) {
    EXPECT_EQ(stats.sequentialScans, 0u);
  }
  stats.clear();
  EXPECT_EQ(ledger::rankMismatch(table, model), "");
  if (ledger::fieldOf(table.descriptor(), "rank")->treeIndex) {
    EXPECT_EQ(stats.sequentialScans, 0u);
  }
}

// Row n of those that fill the disk: new, with a long note.
ledger::Op fillingRow(int n, const std::string& note) {
  ledger::Op op(ledger::Op::insert, 1000000 + n, "full" + std::to_string(n));
  op.rank = n % ledger::kRanks;
  op.note = note;
  op.amount = n;
  op.memo = "";
  return op;
}

class TableCrashTest : public ::testing::Test {
 protected:
  MemoryDir dir;
  nat4 seed = static_cast<nat4>(envNumber("TORVIK_CRASH_SEED", 20261211));
  std::vector<std::string> names;  // of the databases made

  // Killed processes may have been the last users of a database.
  void TearDown() override {
    for (const std::string& n : names) removeSharedObjects(n);
  }

  // A new file with "Ledger" in the variant given, at transaction 0. It
  // starts as small as a file can, so that the workload soon grows it.
  void create(TestDatabase& test, int variant, nat4 workloadSeed, const std::string& folder = "") {
    ASSERT_FALSE(dir.path.empty());
    if (!test.file.empty()) std::remove(test.file.c_str());  // the file it replaces
    test.name = uniqueName("ledger");
    names.push_back(test.name);
    test.file = (folder.empty() ? dir.path : folder) + "/" + test.name + ".rvd";
    test.model = ledger::Model();
    test.model.seed = workloadSeed;
    test.variant = variant;
    ledger::State state;
    std::unique_ptr<ledger::Table> table = ledger::declare(variant);
    test.model.setMemo(table->hasMemo());
    dbDatabase db(dbDatabase::accessReadWrite, dbBytesPerBitmapPage, dbDatabase::dbDefaultExtensionQuantum,
                  dbFirstUserId);
    ASSERT_TRUE(db.open(test.name.c_str(), test.file.c_str()));
    state.setTransaction(db, 0);
    db.commit();
    db.close();
  }

  // Runs one child with the variant to its death and returns what it reported.
  // A kill comes after count reports of any kind.
  ChildRun runChild(const TestDatabase& test, int variant, Death death, int count) {
    int transactions = death == Death::killed        ? kTransactionsUntilKilled
                       : death == Death::duringGrowth ? kTransactionsToGrow
                                                      : kTransactionsPerChild;
    ChildProcess child("table_writer", {test.name, test.file, std::to_string(variant),
                                        std::to_string(test.model.seed), std::to_string(transactions)},
                       deathEnvironment(death, count));
    return watchChild(child, test.model.transaction, death == Death::killed ? count : 0);
  }

  // The stored layout of "Ledger" and the last transaction, as the file
  // shows them once reopened. The file must pass the integrity check as the
  // dead child left it.
  std::pair<ledger::Layout, nat4> inspect(const TestDatabase& test) {
    dbIntegrityReport left = dbCheckFile(test.file.c_str());
    EXPECT_TRUE(left.clean()) << "as left:\n" << left.summary();
    ledger::State state;  // "Ledger" is not declared: the open leaves it as stored
    dbDatabase db;
    EXPECT_TRUE(db.open(test.name.c_str(), test.file.c_str()));
    if (!db.isOpen()) return {};
    std::pair<ledger::Layout, nat4> found{ledger::storedLayout(db, "Ledger"), state.transaction()};
    db.commit();
    db.close();
    return found;
  }

  // Opens the database under its variant and compares it with the model;
  // the file must pass the integrity check once closed.
  void verify(const TestDatabase& test) {
    ledger::State state;
    std::unique_ptr<ledger::Table> table = ledger::declare(test.variant);
    nat4 declared[2];
    for (int i = 0; i < 2; i++) declared[i] = ledger::fieldOf(table->descriptor(), i ? "rank" : "code")->indexFlags;
    dbDatabase db;
    db.allowColumnRemoval = true;
    ASSERT_TRUE(db.open(test.name.c_str(), test.file.c_str()));
    for (int i = 0; i < 2; i++) {
      dbFieldDescriptor* fd = ledger::fieldOf(table->descriptor(), i ? "rank" : "code");
      if (declared[i] & HASHED) {
        EXPECT_NE(fd->hashIndex, 0u) << fd->path;
      }
      if (declared[i] & INDEXED) {
        EXPECT_NE(fd->treeIndex, 0u) << fd->path;
      }
    }
    EXPECT_EQ(state.transaction(), test.model.transaction);
    expectModel(*table, test.model);
    db.commit();
    db.close();
    dbIntegrityReport report = dbCheckFile(test.file.c_str());
    EXPECT_TRUE(report.clean()) << "after transaction " << test.model.transaction << ":\n" << report.summary();
  }
};

TEST_F(TableCrashTest, ReopeningShowsTheLastCommittedState) {
  // Commit deaths and kills age one file; each growth death gets a new
  // file, which grows in its first transactions.
  TestDatabase aged, young;
  create(aged, 0, seed);
  std::mt19937 rng(seed);
  const int rounds = envNumber("TORVIK_CRASH_ROUNDS", kDefaultRounds);
  int planned[kDeaths] = {};
  int ended[kDeaths] = {};  // children that died the death planned
  int conversions = 0;      // children whose changed declaration took effect
  int killedInOpen = 0;
  for (int i = 0; i < rounds && !HasFailure(); i++) {
    Death death = static_cast<Death>(i % kDeaths);
    planned[i % kDeaths]++;
    if (death == Death::duringGrowth) create(young, rng() % ledger::kVariants, seed + i);
    TestDatabase& test = death == Death::duringGrowth ? young : aged;
    int variant = rng() % 2 ? test.variant : static_cast<int>(rng() % ledger::kVariants);
    // A kill at the first report lands in the open, and in its conversion
    // when the declaration changed.
    int count = death != Death::killed ? 1 + rng() % 4 : rng() % 4 == 0 ? 1 : 1 + rng() % 60;
    SCOPED_TRACE("run " + std::to_string(i) + ", variant " + std::to_string(test.variant) + " to " +
                 std::to_string(variant) + ", count " + std::to_string(count));
    ChildRun run = runChild(test, variant, death, count);
    ASSERT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << "the child found other rows";
    if (run.started) {
      EXPECT_EQ(run.start, test.model.transaction);
    }
    bool faulted = endedAtFaultPoint(run);

    auto [stored, t] = inspect(test);
    ledger::Layout before = ledger::layoutOf(test.variant), after = ledger::layoutOf(variant);
    // A fault before the start report hit the commit of the conversion at open.
    bool switched = death == Death::afterRootSwitch || death == Death::afterSecondFlush;
    if (!run.started && death != Death::killed) {
      EXPECT_EQ(stored, switched ? after : before);
    }
    expectTransactionAfterDeath(death, run, t);
    ASSERT_FALSE(HasFailure());
    ended[static_cast<int>(death)] += death == Death::killed ? WIFSIGNALED(run.status) : faulted;
    killedInOpen += death == Death::killed && !run.started;

    if (stored == after) {
      conversions += before != after;
      test.variant = variant;
      test.model.setMemo(ledger::declare(variant)->hasMemo());
    } else {
      ASSERT_EQ(stored, before) << "the stored table follows neither declaration";
      ASSERT_EQ(t, test.model.transaction) << "committed without the conversion";
    }
    ASSERT_GE(t, test.model.transaction);
    test.model.replayTo(t);
    verify(test);
  }
  for (int d = 0; d < kDeaths; d++) {
    if (static_cast<Death>(d) != Death::duringGrowth) {
      EXPECT_EQ(ended[d], planned[d]) << "death " << d;
    }
  }
  EXPECT_GE(ended[static_cast<int>(Death::duringGrowth)], planned[static_cast<int>(Death::duringGrowth)] / 3);
  EXPECT_GE(conversions, rounds / 5);
  printf("%d kills (%d before the open ended), %d deaths at fault points, %d conversions\n",
         ended[static_cast<int>(Death::killed)], killedInOpen, ended[0] + ended[1] + ended[2] + ended[3], conversions);
}

// A transaction that needs the file to grow while the disk is full fails
// with "Failed to extend file"; once rolled back, the database holds its
// last commit, and smaller transactions commit and survive a reopen.
TEST_F(TableCrashTest, TransactionThatCannotGrowTheFileRollsBack) {
  enum Kind { inserts, updates };
  for (Kind kind : {inserts, updates}) {
    SCOPED_TRACE(kind == inserts ? "inserts" : "updates");
    TestDatabase test;
    create(test, 1, kDiskFullSeed);
    test.model.bigNotes = false;  // what commits must fit in the file
    {
      ledger::State state;
      std::unique_ptr<ledger::Table> table = ledger::declare(test.variant);
      RecordingDatabase db;
      ASSERT_TRUE(db.open(test.name.c_str(), test.file.c_str()));
      for (int i = 0; i < 40; i++) ASSERT_TRUE(ledger::commitNext(db, *table, state, test.model, [](size_t) {}));
      const nat4 fileSize = db.getHeader()->fileSize;
      std::vector<int4> ids;
      for (const auto& [id, row] : test.model.rows) ids.push_back(id);
      ASSERT_GE(ids.size(), 20u);

      FileLimit limit(fileSize);
      ASSERT_TRUE(limit.set);
      // Rows of 40000 bytes, many times what the file has free.
      const std::string big = ledger::text(40000, 1);
      int done = 0;
      try {
        for (; done < 1000; done++) {
          if (kind == inserts) {
            table->insert(db, fillingRow(done, big));
          } else {
            // A key changes as well: the row has left its T-tree when the growth fails.
            const ledger::Row& row = test.model.rows.at(ids[done % ids.size()]);
            ledger::Op op(ledger::Op::update, row.id, row.code);
            op.rank = (row.rank + 1) % ledger::kRanks;
            op.note = big + std::to_string(done);
            ASSERT_TRUE(table->change(op));
          }
        }
        ADD_FAILURE() << "the file had room for every row";
      } catch (const dbException& e) {
        EXPECT_EQ(e.getErrCode(), FileError);
        EXPECT_EQ(std::string(e.getMsg()).rfind("Failed to extend file: ", 0), 0u) << e.getMsg();
      }
      EXPECT_GT(done, 0);
      EXPECT_EQ(db.lastMessage(), "Failed to extend file");
      db.rollback();
      EXPECT_EQ(db.getHeader()->fileSize, fileSize);
      EXPECT_EQ(state.transaction(), test.model.transaction);
      expectModel(*table, test.model);
      db.commit();

      for (int i = 0; i < 10; i++) ASSERT_TRUE(ledger::commitNext(db, *table, state, test.model, [](size_t) {}));
      EXPECT_EQ(db.getHeader()->fileSize, fileSize);
      db.close();
    }
    verify(test);
  }
}

// A real file system that runs out of space fails a growth part of the way
// (the kernel allocates what it can before it gives up). The transaction
// fails with "Failed to extend file" and rolls back; the file is as long as
// its header says, the last commit survives a reopen, and once space is freed
// the same work grows the file and commits. Both growths are covered: of the
// file for rows, and of the object index for identifiers.
class DiskFullTest : public TableCrashTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DiskFullTest, FailedGrowthLeavesTheLastCommit) {
  enum Growth { rows, objectIndex };
  for (Growth growth : {rows, objectIndex}) {
    SCOPED_TRACE(growth == rows ? "rows" : "object index");
    LoopMount disk(GetParam(), 64);
    if (!disk.mounted()) GTEST_SKIP() << disk.skipReason;
    TestDatabase test;
    create(test, 1, kDiskFullSeed, disk.file(""));
    test.model.bigNotes = false;
    ledger::State state;
    std::unique_ptr<ledger::Table> table = ledger::declare(test.variant);
    const std::string big = ledger::text(40000, 1);
    std::vector<ledger::Op> inserted;
    // The work that outgrows the file: rows of 40000 bytes (up to count), or
    // identifiers enough to need an index array of four times the file's size.
    auto outgrow = [&](dbDatabase& db, int count) {
      if (growth == objectIndex) {
        int n = static_cast<int>(db.getHeader()->fileSize);
        db.freeId(db.allocateId(n), n);
        return;
      }
      inserted.clear();
      for (int i = 0; i < count; i++) {
        ledger::Op op = fillingRow(i, big);
        table->insert(db, op);
        inserted.push_back(op);
      }
    };
    nat4 fileSize;
    {
      RecordingDatabase db;
      ASSERT_TRUE(db.open(test.name.c_str(), test.file.c_str()));
      for (int i = 0; i < 40; i++) ASSERT_TRUE(ledger::commitNext(db, *table, state, test.model, [](size_t) {}));
      fileSize = db.getHeader()->fileSize;
      // Room for part of the next growth (at least a doubling), not all of it.
      ASSERT_TRUE(disk.fillLeaving(fileSize / 2)) << disk.freeBytes() << " bytes left free";
      ASSERT_GT(disk.freeBytes(), 0u);
      db.beginTransaction(dbDatabase::dbExclusiveLock);
      try {
        outgrow(db, 1000);
        ADD_FAILURE() << "the disk had room for the growth";
      } catch (const dbException& e) {
        EXPECT_EQ(e.getErrCode(), FileError);
        EXPECT_EQ(std::string(e.getMsg()).rfind("Failed to extend file: ", 0), 0u) << e.getMsg();
      }
      EXPECT_EQ(db.lastMessage(), "Failed to extend file");
      db.rollback();
      struct stat st;
      ASSERT_EQ(stat(test.file.c_str(), &st), 0);
      EXPECT_EQ(db.getHeader()->fileSize, fileSize);
      EXPECT_EQ(static_cast<nat8>(st.st_size), fileSize) << "the failed growth left the file longer";
      EXPECT_EQ(state.transaction(), test.model.transaction);
      expectModel(*table, test.model);
      db.commit();
      db.close();
    }
    verify(test);

    disk.freeFiller();
    {
      dbDatabase db;
      ASSERT_TRUE(db.open(test.name.c_str(), test.file.c_str()));
      db.beginTransaction(dbDatabase::dbExclusiveLock);
      outgrow(db, static_cast<int>(inserted.size()) + 1);  // one row more than had room
      db.commit();
      EXPECT_GT(db.getHeader()->fileSize, fileSize);
      db.close();
    }
    if (growth == rows) test.model.apply(inserted);
    verify(test);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DiskFullTest, ::testing::Values("ext4", "xfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
