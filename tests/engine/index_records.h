// Raw records for the index tests: a 12-byte header followed by one key at
// offset 12, an int4 or a string slot [length with NUL][text offset] with the
// text after it. The database is open and the caller holds the exclusive lock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/database.h"
#include "engine/field_descriptor.h"
#include "tests/support/raw_record.h"
#include "tests/support/temp_dir.h"

constexpr int keyOffset = 12;

inline oid_t intRecord(dbDatabase& db, int4 key) {
  oid_t oid = newRawRecord(db, keyOffset + 4);
  memcpy(db.getRow(oid) + keyOffset, &key, 4);
  return oid;
}

inline int4 intKey(dbDatabase& db, oid_t oid) {
  int4 key;
  memcpy(&key, db.getRow(oid) + keyOffset, 4);
  return key;
}

inline void setIntKey(dbDatabase& db, oid_t oid, int4 key) { memcpy(db.putRow(oid) + keyOffset, &key, 4); }

inline oid_t stringRecord(dbDatabase& db, const std::string& text) {
  nat4 slot[2] = {static_cast<nat4>(text.size() + 1), keyOffset + 8};
  oid_t oid = newRawRecord(db, keyOffset + 8 + slot[0]);
  byte* rec = db.getRow(oid);
  memcpy(rec + keyOffset, slot, 8);
  memcpy(rec + slot[1], text.c_str(), slot[0]);
  return oid;
}

inline std::string stringKey(dbDatabase& db, oid_t oid) {
  nat4 textOffset;
  byte* rec = db.getRow(oid);
  memcpy(&textOffset, rec + keyOffset + 4, 4);
  return reinterpret_cast<const char*>(rec + textOffset);
}

inline int compareBytes(const void* a, const void* b, size_t size) { return memcmp(a, b, size); }

// A database in an exclusive transaction for the index tests, which build
// their index on raw records.
class IndexTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string name = uniqueName("index");
  std::string file = dir.file("index.rvd");
  dbDatabase db;

  void SetUp() override {
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    db.beginTransaction(dbDatabase::dbExclusiveLock);
  }
  void TearDown() override {
    if (db.isOpen()) {
      db.rollback();
      db.close();
    }
  }
  // Commits and goes on in a new transaction.
  void restart() {
    db.commit();
    db.beginTransaction(dbDatabase::dbExclusiveLock);
  }

  // Whether an index entry from `from` on is still an object of the marker.
  bool anyObjectOf(dbObjectMarker marker, oid_t from = dbFirstUserId) {
    for (oid_t id = from; id < db.getCurrentIndexSize(); id++) {
      nat4 entry = db.getCurrentIndex()[id];
      if (!dbIsFreeEntry(entry) && (entry & dbFlagsMask) == marker) return true;
    }
    return false;
  }

  // Ends the changes of the transaction in progress both ways they can end
  // without a commit, and runs expectCommitted after each inside a transaction:
  // a rollback, and the recovery of the file as a crash would leave it (dirty,
  // holding this transaction's index), taken just before the rollback.
  void expectRollbackAndRecoveryRestore(const std::function<void()>& expectCommitted) {
    std::string crashed = dir.file("crashed.rvd");
    std::filesystem::copy_file(file, crashed);
    db.rollback();
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    {
      SCOPED_TRACE("after the rollback");
      expectCommitted();
    }
    db.commit();
    db.close();

    ASSERT_TRUE(db.open(uniqueName("crashed").c_str(), crashed.c_str()));
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    SCOPED_TRACE("after the recovery");
    expectCommitted();
  }

  // Runs remove, which must report the damage of the file it meets.
  static void expectReportedDamage(const std::function<void()>& remove, const std::string& what) {
    try {
      remove();
      ADD_FAILURE() << "no exception: " << what;
    } catch (const dbException& e) {
      EXPECT_EQ(e.getErrCode(), DatabaseCorrupted) << what;
    }
  }
};
