// Threads of this process and of two more take shared, exclusive and
// upgraded locks at random on one database for a bounded time. Nobody may
// ever hold the lock beside a writer, the counters return to zero, and the
// content is what the committed transactions made of it; so too while more
// processes running the same are killed at random. Runs under
// ThreadSanitizer as well. TORVIK_STRESS_SECONDS lengthens the run.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "engine/integrity_check.h"
#include "tests/engine/lock_stress_workload.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

double stressSeconds() {
  const char* s = getenv("TORVIK_STRESS_SECONDS");
  return s != nullptr ? atof(s) : 2.0;
}

// What the threads and helper processes of a run did together.
struct Totals {
  long commits = 0, reads = 0, deadlocks = 0;

  void add(const stress::Outcome& o, const std::string& who) {
    for (const std::string& v : o.violations) ADD_FAILURE() << who << ": " << v;
    commits += o.commits;
    reads += o.reads;
    deadlocks += o.deadlocks;
  }
  // The report of a lock_stress helper that ran to its end.
  void addHelper(ChildProcess& child) {
    std::string line;
    while ((line = child.readLine()).rfind("violation ", 0) == 0) ADD_FAILURE() << "helper: " << line;
    std::istringstream done(line);
    std::string word;
    stress::Outcome o;
    ASSERT_TRUE(done >> word >> o.commits >> o.reads >> o.deadlocks && word == "done") << "helper said: " << line;
    add(o, "helper");
    EXPECT_EQ(child.wait(), 0);
  }
};

// Watches the lock counters while a run goes on. Requests that wait while
// the counters stay as they are for a second mean a stalled protocol: every
// transaction of the workload is short, and a grant changes the counters.
// The test ends there, saying so, instead of waiting out the limit of its
// waits; its helper processes end with it (process_group.h).
class StallWatch {
 public:
  explicit StallWatch(LockDatabase& db) : thread([this, &db] { watch(db); }) {}
  ~StallWatch() {
    stop = true;
    thread.join();
  }

 private:
  void watch(LockDatabase& db) {
    LockCounters last = db.counters();
    auto since = std::chrono::steady_clock::now();
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      LockCounters n = db.counters();
      auto now = std::chrono::steady_clock::now();
      if (!(n == last)) {
        last = n;
        since = now;
      } else if (n.waitingReaders + n.waitingWriters > 0 && now - since > std::chrono::seconds(1)) {
        fprintf(stderr,
                "The lock protocol stalled: for a second nothing was granted while %d readers and %d writers "
                "waited (%d readers and %d writers holding, upgrade waiting %d)\n",
                n.waitingReaders, n.waitingWriters, n.readers, n.writers, n.upgradeWaiting);
        fflush(stderr);
        abort();
      }
    }
  }

  std::atomic<bool> stop{false};
  std::thread thread;
};

// A database with the two objects at 0, and threads of this process running the workload.
class LockStressTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string name = uniqueName("stress");
  std::string file = dir.file("stress.rvd");
  double seconds = stressSeconds();
  LockDatabase db;
  std::vector<std::future<stress::Outcome>> threads;
  // When the workload of the run ends, in this process and in the helpers.
  std::chrono::steady_clock::time_point due =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));

  void SetUp() override {
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    stress::createObjects(db);
    db.commit();
  }
  void startThreads(int n) {
    for (int i = 0; i < n; i++) {
      threads.push_back(std::async(std::launch::async, [this, i] {
        db.attach();
        stress::Outcome o = stress::run(db, seconds, 100 + i);
        db.detach();
        return o;
      }));
    }
  }
  std::unique_ptr<ChildProcess> startHelper(double helperSeconds, int seed) {
    return std::make_unique<ChildProcess>(
        "lock_stress", std::vector<std::string>{name, file, "2", std::to_string(helperSeconds), std::to_string(seed)});
  }
  // Waits for the end of the run first: from then on, for the threads and
  // the helpers no longer than for any other answer.
  void awaitThreads(Totals& totals) {
    std::this_thread::sleep_until(due);
    for (size_t i = 0; i < threads.size(); i++) {
      totals.add(awaitResult(threads[i], "stress thread " + std::to_string(i)), "thread");
    }
  }
  // Both objects' value as `reader` reads it, which must agree, and the
  // counters, which must be 0.
  static int4 finalValue(LockDatabase& reader) {
    // On a thread of its own, so that a lock that never comes fails the test.
    auto read = std::async(std::launch::async, [&reader] {
      reader.attach();
      reader.beginTransaction(dbDatabase::dbSharedLock);
      std::pair<int4, int4> ab{stress::read(reader, stress::first), stress::read(reader, stress::second)};
      reader.commit();
      reader.detach();
      return ab;
    });
    auto [a, b] = awaitResult(read, "the final read");
    EXPECT_EQ(a, b);
    LockCounters n = reader.counters();
    EXPECT_EQ(n.readers, 0);
    EXPECT_EQ(n.writers, 0);
    EXPECT_EQ(n.waitingReaders, 0);
    EXPECT_EQ(n.waitingWriters, 0);
    EXPECT_EQ(n.upgradeWaiting, 0);
    return a;
  }
};

TEST_F(LockStressTest, RandomLocksOfThreadsAndProcessesKeepTheProtocol) {
  auto watch = std::make_unique<StallWatch>(db);
  startThreads(3);
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < 2; p++) children.push_back(startHelper(seconds, 200 + 10 * p));

  Totals totals;
  awaitThreads(totals);
  for (auto& child : children) totals.addHelper(*child);
  watch.reset();
  EXPECT_EQ(finalValue(db), totals.commits);
  // The run did what it is for: many transactions of every kind.
  EXPECT_GT(totals.commits, 20);
  EXPECT_GT(totals.reads, 20);
  db.close();
  printf("%ld commits, %ld reads, %ld refused upgrades\n", totals.commits, totals.reads, totals.deadlocks);
}

// Beside the same workload, processes that run it too are killed one after
// another at random instants: while they hold, wait for, share, upgrade or
// hand on the lock, commit, or open. Everybody else goes on, the protocol
// holds throughout, and a fresh open reads both objects alike, at least at
// what the survivors committed, in a file the checker passes.
TEST_F(LockStressTest, ProcessesKilledAtRandomLeaveTheOthersGoingAndTheProtocolWhole) {
  auto watch = std::make_unique<StallWatch>(db);
  startThreads(2);
  std::unique_ptr<ChildProcess> survivor = startHelper(seconds, 300);
  std::mt19937 random(20261213);
  int kills = 0;
  while (std::chrono::steady_clock::now() < due) {
    std::unique_ptr<ChildProcess> victim = startHelper(3600, 400 + kills);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 60000)(random)));
    victim->kill(SIGKILL);
    victim->wait();
    kills++;
  }

  Totals totals;
  awaitThreads(totals);
  totals.addHelper(*survivor);
  watch.reset();
  EXPECT_GE(finalValue(db), totals.commits);
  EXPECT_GT(totals.commits, 20);
  db.close();
  dbIntegrityReport report = dbCheckFile(file.c_str());
  EXPECT_TRUE(report.clean()) << report.summary();
  LockDatabase fresh;
  ASSERT_TRUE(fresh.open(name.c_str(), file.c_str()));
  EXPECT_GE(finalValue(fresh), totals.commits);
  fresh.close();
  printf("%d processes killed; the survivors made %ld commits and %ld reads\n", kills, totals.commits, totals.reads);
}

}  // namespace
