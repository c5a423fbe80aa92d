// Threads of this process and of two more take shared, exclusive and
// upgraded locks at random on one database for a bounded time. Nobody may
// ever hold the lock beside a writer, the counters return to zero, and the
// content is what the committed transactions made of it. Runs under
// ThreadSanitizer as well. TORVIK_STRESS_SECONDS lengthens the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>

#include "tests/engine/lock_stress_workload.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

double stressSeconds() {
  const char* s = getenv("TORVIK_STRESS_SECONDS");
  return s != nullptr ? atof(s) : 2.0;
}

TEST(LockStressTest, RandomLocksOfThreadsAndProcessesKeepTheProtocol) {
  TempDir dir;
  std::string name = uniqueName("stress");
  std::string file = dir.file("stress.rvd");
  double seconds = stressSeconds();
  LockDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  db.beginTransaction(dbDatabase::dbExclusiveLock);
  stress::createObjects(db);
  db.commit();

  constexpr int kThreads = 3;
  std::vector<std::future<stress::Outcome>> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.push_back(std::async(std::launch::async, [&, i] {
      db.attach();
      stress::Outcome o = stress::run(db, seconds, 100 + i);
      db.detach();
      return o;
    }));
  }
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < 2; p++) {
    children.push_back(std::make_unique<ChildProcess>(
        "lock_stress", std::vector<std::string>{name, file, "2", std::to_string(seconds), std::to_string(200 + 10 * p)}));
  }

  long commits = 0, reads = 0, deadlocks = 0;
  auto add = [&](const stress::Outcome& o, const std::string& who) {
    for (const std::string& v : o.violations) ADD_FAILURE() << who << ": " << v;
    commits += o.commits;
    reads += o.reads;
    deadlocks += o.deadlocks;
  };
  for (int i = 0; i < kThreads; i++) add(awaitResult(threads[i], "stress thread " + std::to_string(i)), "thread");
  for (auto& child : children) {
    std::string line;
    while ((line = child->readLine()).rfind("violation ", 0) == 0) ADD_FAILURE() << "helper: " << line;
    std::istringstream done(line);
    std::string word;
    stress::Outcome o;
    ASSERT_TRUE(done >> word >> o.commits >> o.reads >> o.deadlocks && word == "done") << "helper said: " << line;
    add(o, "helper");
    EXPECT_EQ(child->wait(), 0);
  }

  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(stress::read(db, stress::first), commits);
  EXPECT_EQ(stress::read(db, stress::second), commits);
  db.commit();
  LockCounters n = db.counters();
  EXPECT_EQ(n.readers, 0);
  EXPECT_EQ(n.writers, 0);
  EXPECT_EQ(n.waitingReaders, 0);
  EXPECT_EQ(n.waitingWriters, 0);
  EXPECT_EQ(n.upgradeWaiting, 0);
  // The run did what it is for: many transactions of every kind.
  EXPECT_GT(commits, 20);
  EXPECT_GT(reads, 20);
  db.close();
  printf("%ld commits, %ld reads, %ld refused upgrades\n", commits, reads, deadlocks);
}

}  // namespace
