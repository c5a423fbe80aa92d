// A flush of the file that fails (an I/O error from the disk) at each flush a
// transaction makes: the change that marks the file dirty, the commit's flush
// before the root switch and the one after it. The failing call raises, the
// lock state is left sound, no later commit is reported done until the file
// has been reopened and recovered, and the reopened file holds the last
// commit whose root switch it saw and passes the checker.
#include <gtest/gtest.h>

#include "engine/fault_injection.h"
#include "engine/integrity_check.h"
#include "tests/engine/lock_support.h"
#include "tests/support/disk_dir.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr dbDatabase::dbLockType exclusive = dbDatabase::dbExclusiveLock;

// The code of the exception f throws, or -1 when it throws none.
template <class F>
int errorOf(F f) {
  try {
    f();
  } catch (const dbException& e) {
    return e.getErrCode();
  }
  return -1;
}

TEST(FlushFailureTest, FailedFlushRaisesAndNoLaterCommitIsReportedUntilReopen) {
  struct Case {
    const char* flush;
    long passage;  // of the flushes from the first change on
    int4 reopened;  // the value a reopen must read
  };
  const Case cases[] = {
      {"of the first change", 1, 1},
      {"before the root switch", 2, 1},
      {"after the root switch", 3, 2},
  };
  DiskDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flush);
    std::string name = uniqueName("flush");
    std::string file = dir.file(name + ".rvd");
    // Closed clean: the next change flushes the dirty mark first.
    ASSERT_TRUE(createDatabaseWithTestObject(name, file));
    LockDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    dbArmFaultFailure("file.flush", c.passage);
    int failure = errorOf([&] {
      db.beginTransaction(exclusive);
      writeTestObject(db, 2);
      db.commit();
    });
    dbArmFaultFailure("file.flush", 0);
    EXPECT_EQ(failure, FileError);
    if (c.passage == 1) db.rollback();  // the change itself failed: its caller undoes the transaction
    LockCounters n = db.counters();
    EXPECT_EQ(n.readers + n.writers + n.waitingReaders + n.waitingWriters + n.upgradeWaiting, 0);

    // Nothing more is committed through this mapping, though flushes work again.
    EXPECT_EQ(errorOf([&] {
                db.beginTransaction(exclusive);
                writeTestObject(db, 3);
                db.commit();
              }),
              FileError);
    n = db.counters();
    EXPECT_EQ(n.readers + n.writers, 0);
    db.close();

    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    db.beginTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readTestObject(db), c.reopened);
    db.commit();
    db.beginTransaction(exclusive);
    writeTestObject(db, 4);
    EXPECT_EQ(errorOf([&] { db.commit(); }), -1) << "commits work again after the reopen";
    db.close();
    dbIntegrityReport report = dbCheckFile(file.c_str());
    EXPECT_TRUE(report.clean()) << report.summary();
  }
}

}  // namespace
