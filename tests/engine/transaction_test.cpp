// Copy-on-write access, identifier reuse, commit and rollback through the
// raw object interface of the database.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/database.h"
#include "engine/fault_injection.h"
#include "tests/support/raw_record.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_helpers.h"

namespace {

class TransactionTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string name = uniqueName("tx");
  std::string file = dir.file("tx.rvd");
  dbDatabase db;

  void SetUp() override { ASSERT_TRUE(db.open(name.c_str(), file.c_str())); }
  void TearDown() override {
    if (db.isOpen()) db.close();
  }

  // A new record of `size` bytes whose first payload word is `value`.
  oid_t newRecord(nat4 size, nat4 value) {
    oid_t oid = newRawRecord(db, size);
    setValue(db.getRow(oid), value);
    return oid;
  }
  nat4 valueOf(oid_t oid) {
    nat4 v;
    memcpy(&v, db.getRow(oid) + sizeof(dbRecord), 4);
    return v;
  }
  void setValue(byte* rec, nat4 value) { memcpy(rec + sizeof(dbRecord), &value, 4); }
  std::string fileBytes() { return readFile(file); }
};

TEST_F(TransactionTest, FreedIdentifiersAreReusedLastFreedFirst) {
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  oid_t first = db.allocateId(9002 - dbFirstUserId);
  EXPECT_EQ(first, dbFirstUserId);
  db.freeId(9000);
  db.freeId(9001);
  EXPECT_EQ(db.allocateId(), 9001u);
  EXPECT_EQ(db.allocateId(), 9000u);
  EXPECT_EQ(db.allocateId(), 9002u);
  db.rollback();
}

TEST_F(TransactionTest, CommittedRecordMovesOncePerTransaction) {
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  oid_t oid = newRecord(32, 1);
  db.commit();

  db.beginTransaction(dbDatabase::dbExclusiveLock);
  byte* committed = db.getRow(oid);
  byte* first = db.putRow(oid);
  EXPECT_NE(first, committed);  // shared with the committed state: copied
  EXPECT_FALSE(db.isCommitted(oid));
  EXPECT_EQ(db.putRow(oid), first);
  EXPECT_EQ(db.putRow(oid, 32), first);  // same size: in place
  setValue(first, 2);
  byte* grown = db.putRow(oid, 64);
  EXPECT_NE(grown, first);
  EXPECT_EQ(reinterpret_cast<dbRecord*>(grown)->size, 64u);
  setValue(grown, 3);
  db.commit();

  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(valueOf(oid), 3u);
  db.commit();
}

TEST_F(TransactionTest, CommitWithoutChangeWritesNothing) {
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  newRecord(32, 1);
  db.commit();
  std::string before = fileBytes();
  int4 transaction = db.getMonitor()->transactionId;
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  db.commit();
  EXPECT_EQ(db.getMonitor()->transactionId, transaction);
  EXPECT_EQ(db.getMonitor()->writers, 0);
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(TransactionTest, RollbackRestoresTheWorkingIndex) {
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  oid_t kept = newRecord(32, 1);
  db.commit();

  db.beginTransaction(dbDatabase::dbExclusiveLock);
  setValue(db.putRow(kept), 2);
  oid_t added = newRecord(32, 5);
  db.freeId(kept);
  db.rollback();

  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(valueOf(kept), 1u);
  EXPECT_EQ(db.getCurrentIndexSize(), added);  // the new identifier is gone again
  db.commit();
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  EXPECT_EQ(db.allocateId(), added);
  db.rollback();
}

TEST_F(TransactionTest, CommitsSurviveReopen) {
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  oid_t a = newRecord(48, 11);
  oid_t b = newRecord(4096, 22);  // a page-sized record
  db.commit();
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  setValue(db.putRow(a), 12);
  db.commit();
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  setValue(db.putRow(b), 23);
  db.detach(0);  // left uncommitted: the next commit, here close's, stores it
  db.close();

  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(valueOf(a), 12u);
  EXPECT_EQ(valueOf(b), 23u);
  db.commit();
}

// What a crash on a real disk leaves depends on the order of the flushes: the
// dirty mark must be on the disk before the first change, everything of a
// commit but the root switch before the switch, and the switch itself before
// the commit returns.
TEST_F(TransactionTest, FlushesFrameTheRootSwitch) {
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  oid_t oid = newRecord(32, 1);
  db.commit();
  db.close();  // a clean close clears the dirty mark
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));

  // The flushes that were made, and the commit's points, in order.
  static std::vector<std::string> trace;
  trace.clear();
  dbSetFaultObserver([](const char* point) {
    std::string name = point;
    if (name == "file.flushed" || name.rfind("commit.", 0) == 0) trace.push_back(name);
  });
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  setValue(db.putRow(oid), 2);  // marks the file dirty
  std::vector<std::string> beforeCommit = trace;
  db.commit();
  dbSetFaultObserver(nullptr);
  EXPECT_EQ(beforeCommit, std::vector<std::string>{"file.flushed"});
  const std::vector<std::string> expected = {"file.flushed",           "file.flushed", "commit.afterDataFlush",
                                             "commit.afterRootSwitch", "file.flushed", "commit.afterSecondFlush"};
  EXPECT_EQ(trace, expected);
}

// What a link names must be what the link wants: a record that is an
// object of another kind, a free identifier, none or one past the index is
// reported as damage of the file, naming it.
TEST_F(TransactionTest, ReadingAFreeOrNonRecordEntryIsReportedAsDamage) {
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  oid_t object = db.allocateObject(dbHashTableItemMarker);
  oid_t freed = newRecord(32, 1);
  db.freeId(freed);
  for (oid_t oid : {object, freed, static_cast<oid_t>(0), static_cast<oid_t>(4000000000u)}) {
    SCOPED_TRACE(oid);
    try {
      db.getRow(oid);
      ADD_FAILURE() << "no exception";
    } catch (const dbException& e) {
      EXPECT_EQ(e.getErrCode(), DatabaseCorrupted);
      EXPECT_STREQ(e.what(), ("Database file was corrupted: object " + std::to_string(oid) + " is not a record").c_str());
    }
  }
  EXPECT_NO_THROW(db.get(object));
  EXPECT_THROW(db.get(freed), dbException);
  db.rollback();
}

}  // namespace
