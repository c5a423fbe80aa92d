// The work of the lock stress test, shared by the test and its helper
// program: threads that take shared, exclusive and upgraded locks at random
// on one database for a bounded time and check, while they hold a lock, what
// the protocol promises.
//
// The database holds two objects, `first` and `second`, that every writer
// sets to the same new value in one transaction, with a yield between the
// two writes: a reader that ever sees them differ ran beside a writer, or
// read a state that was never committed. Each thread counts the transactions
// it committed, so that the final value is the sum of all counts.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/lock_support.h"

namespace stress {

constexpr oid_t first = testObject;
constexpr oid_t second = testObject + 1;

// Creates both objects with value 0; the caller holds the exclusive lock and commits.
inline void createObjects(dbDatabase& db) {
  if (createTestObject(db) != first || createTestObject(db) != second) dbThrowInternalError();
  writeTestObject(db, 0);
  memcpy(db.put(second), "\0\0\0\0", 4);
}

inline int4 read(dbDatabase& db, oid_t oid) {
  int4 v;
  memcpy(&v, db.get(oid), sizeof v);
  return v;
}

struct Outcome {
  long commits = 0;    // transactions that added one to the objects
  long reads = 0;
  long deadlocks = 0;  // upgrades refused because another reader was upgrading
  std::vector<std::string> violations;
};

// Runs one thread's share until `seconds` have passed; the thread must be attached.
inline Outcome run(LockDatabase& db, double seconds, std::uint32_t seed) {
  Outcome out;
  std::mt19937 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto violation = [&](const std::string& what) {
    if (out.violations.size() < 10) out.violations.push_back(what);
  };
  auto checkShared = [&] {
    LockCounters n = db.counters();
    if (n.writers != 0 || n.readers < 1) {
      violation("a reader beside " + std::to_string(n.writers) + " writers and " + std::to_string(n.readers) +
                " readers");
    }
    int4 a = read(db, first), b = read(db, second);
    if (a != b) violation("a reader saw " + std::to_string(a) + " and " + std::to_string(b));
    out.reads++;
    return a;
  };
  auto writeBoth = [&] {
    LockCounters n = db.counters();
    if (n.writers != 1 || n.readers != 0) {
      violation("a writer beside " + std::to_string(n.writers - 1) + " writers and " + std::to_string(n.readers) +
                " readers");
    }
    int4 v = read(db, first);
    if (v != read(db, second)) violation("a writer found the objects differing");
    writeTestObject(db, v + 1);
    sched_yield();
    memcpy(db.put(second), &(v += 1), sizeof v);
  };
  while (std::chrono::steady_clock::now() < end) {
    switch (rng() % 4) {
      case 0:  // read
        db.beginTransaction(dbDatabase::dbSharedLock);
        checkShared();
        db.commit();
        break;
      case 1:  // write and commit
        db.beginTransaction(dbDatabase::dbExclusiveLock);
        writeBoth();
        db.commit();
        out.commits++;
        break;
      case 2:  // write and roll back
        db.beginTransaction(dbDatabase::dbExclusiveLock);
        writeBoth();
        db.rollback();
        break;
      default:  // read, then upgrade and write
        db.beginTransaction(dbDatabase::dbSharedLock);
        checkShared();
        try {
          db.beginTransaction(dbDatabase::dbExclusiveLock);
        } catch (const dbException& e) {
          if (e.getErrCode() != Deadlock) throw;
          out.deadlocks++;
          db.commit();  // ends the shared lock, so that the other upgrade goes on
          break;
        }
        writeBoth();
        db.commit();
        out.commits++;
        break;
    }
  }
  return out;
}

}  // namespace stress
