// Shared by the lock tests and their helper programs: a database that lets a
// test read the lock counters consistently, a thread that runs the steps it
// is handed one after another, and the one test object.
#pragma once

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine/database.h"
#include "tests/support/bounded_wait.h"

// The lock counters of the shared monitor at one instant.
struct LockCounters {
  int4 readers, writers, waitingReaders, waitingWriters, upgradeWaiting;
  int4 transactionId;
  bool operator==(const LockCounters&) const = default;
};

class LockDatabase : public dbDatabase {
 public:
  using dbDatabase::dbDatabase;
  using dbDatabase::enterGlobal;
  using dbDatabase::leaveGlobal;

  LockCounters counters() {
    enterGlobal();
    LockCounters c{monitor->readers,        monitor->writers,        monitor->waitingReaders,
                   monitor->waitingWriters, monitor->upgradeWaiting, monitor->transactionId};
    leaveGlobal();
    return c;
  }
  nat4 committedRoot() {
    enterGlobal();
    nat4 root = header->currentRoot;
    leaveGlobal();
    return root;
  }
};

// The object every lock test reads and writes: the first one allocated in a
// new database, a 12-byte hash item whose first word holds the value.
constexpr oid_t testObject = dbFirstUserId;

inline oid_t createTestObject(dbDatabase& db) { return db.allocateObject(dbHashTableItemMarker); }

inline int4 readTestObject(dbDatabase& db) {
  int4 v;
  memcpy(&v, db.get(testObject), sizeof v);
  return v;
}

inline void writeTestObject(dbDatabase& db, int4 v) { memcpy(db.put(testObject), &v, sizeof v); }

// Creates the database with the test object holding value 1 and closes it
// cleanly; false when it could not.
inline bool createDatabaseWithTestObject(const std::string& name, const std::string& file) {
  dbDatabase db;
  if (!db.open(name.c_str(), file.c_str())) return false;
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  bool first = createTestObject(db) == testObject;
  writeTestObject(db, 1);
  db.commit();
  db.close();
  return first;
}

// A thread attached to a database that runs the steps handed to it in order.
// run returns a future of the step, carrying what the step threw.
class DbThread {
 public:
  explicit DbThread(dbDatabase& database) : db(database), thread([this] { body(); }) {}
  ~DbThread() {
    std::future<void> stopped = run([this] { stopping = true; });
    if (stopped.wait_for(kWaitLimit) != std::future_status::ready) waitedTooLong("a test thread to finish its steps");
    thread.join();
  }
  DbThread(const DbThread&) = delete;
  DbThread& operator=(const DbThread&) = delete;

  std::future<void> run(std::function<void()> step) {
    std::packaged_task<void()> task(std::move(step));
    std::future<void> result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex);
      steps.push_back(std::move(task));
    }
    wakeup.notify_one();
    return result;
  }
  // Runs a step and waits for it, rethrowing what it threw.
  void call(std::function<void()> step) {
    std::future<void> done = run(std::move(step));
    awaitResult(done, "a step of a test thread");
  }

 private:
  void body() {
    db.attach();
    while (!stopping) {
      std::packaged_task<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wakeup.wait(lock, [this] { return !steps.empty(); });
        task = std::move(steps.front());
        steps.pop_front();
      }
      task();
    }
    db.detach();
  }

  dbDatabase& db;
  std::mutex mutex;
  std::condition_variable wakeup;
  std::deque<std::packaged_task<void()>> steps;
  bool stopping = false;
  std::thread thread;
};

// True when the step has finished (returned or thrown).
inline bool finished(const std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}
