// What readers see while others write: every read, in every access mode
// beside writers in the modes that may share the database, equals exactly
// one committed state of the table workload (its rows walked, its hash and
// T-tree indices asked, its row list scanned), never an older one than the
// read before, never an error. Modes that cannot share a database are
// refused at open. Readers that cannot run recovery read the last commit
// after a writer died; and while writers are killed at random instants, the
// readers that live on still see only committed states.
//
// TORVIK_VIEW_SECONDS=<s> runs each pair of modes longer (default 2);
// TORVIK_VIEW_KILLS=<n> kills that many writers (default 30).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/integrity_check.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/disk_dir.h"
#include "tests/support/error_capture.h"
#include "tests/support/shared_objects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr nat4 kSeed = 20261214;

// A view_client helper process.
class Client {
 public:
  Client() : child("view_client", {}) {}
  std::string ask(const std::string& command) {
    child.writeLine(command);
    return child.readLine();
  }
  void send(const std::string& command) { child.writeLine(command); }
  std::string answer() { return child.readLine(); }
  void kill() {
    child.kill(SIGKILL);
    child.wait();
  }
  ChildProcess child;
};

// What a read-for command reported.
struct ReadReport {
  int reads = -1, mismatches = -1;
  nat4 last = 0;
  long longestMicroseconds = 0;
};

ReadReport parseReads(const std::string& line) {
  ReadReport r;
  if (sscanf(line.c_str(), "reads %d mismatches %d last %u longest %ld", &r.reads, &r.mismatches, &r.last,
             &r.longestMicroseconds) != 4) {
    ADD_FAILURE() << "a reader answered: " << line;
  }
  return r;
}

// The transaction number of a "committed <t>" or "read <t>" answer; 0 otherwise.
nat4 numberIn(const std::string& line, const char* word) {
  unsigned t = 0;
  std::string format = std::string(word) + " %u";
  return sscanf(line.c_str(), format.c_str(), &t) == 1 && line.rfind(word, 0) == 0 ? t : 0;
}

class ReaderViewTest : public ::testing::Test {
 protected:
  std::string name = uniqueName("view");

  void TearDown() override { removeSharedObjects(name); }

  std::string openCommand(const std::string& file, int mode, const std::string& timeout = "-") {
    return "open " + name + " " + file + " " + std::to_string(mode) + " " + timeout + " " + std::to_string(kSeed);
  }

  // A new file holding the first transactions of the workload.
  void create(const std::string& file, int mode, int transactions) {
    Client c;
    ASSERT_EQ(c.ask(openCommand(file, mode)), "open");
    ASSERT_EQ(c.ask("write " + std::to_string(transactions)), "committed " + std::to_string(transactions));
    ASSERT_EQ(c.ask("close"), "closed");
  }

  // What a fresh process reads, and what the checker says, once all have closed.
  void expectFreshRead(const std::string& file, nat4 atLeast) {
    Client fresh;
    ASSERT_EQ(fresh.ask(openCommand(file, dbDatabase::accessReadWrite)), "open");
    std::string read = fresh.ask("read");
    EXPECT_GE(numberIn(read, "read"), atLeast) << read;
    EXPECT_EQ(fresh.ask("close"), "closed");
    dbIntegrityReport report = dbCheckFile(file.c_str());
    EXPECT_TRUE(report.clean()) << report.summary();
  }
};

// Two writers and two readers per pair of modes, for a few seconds each.
TEST_F(ReaderViewTest, EveryReadIsOneCommittedStateBesideWriters) {
  struct Pair {
    int readerMode, writerMode;
  };
  const Pair pairs[] = {{dbDatabase::accessReadOnly, dbDatabase::accessReadWrite},
                        {dbDatabase::accessReadWrite, dbDatabase::accessReadWrite},
                        {dbDatabase::accessConcurrentRead, dbDatabase::accessReadWrite},
                        {dbDatabase::accessConcurrentRead, dbDatabase::accessConcurrentUpdate}};
  long ms = envNumber("TORVIK_VIEW_SECONDS", 2) * 1000L;
  for (const Pair& pair : pairs) {
    SCOPED_TRACE("readers in mode " + std::to_string(pair.readerMode) + ", writers in mode " +
                 std::to_string(pair.writerMode));
    TempDir dir;
    std::string file = dir.file("v.rvd");
    create(file, pair.writerMode, 5);
    if (HasFatalFailure()) return;

    Client writers[2], readers[2];
    for (Client& w : writers) ASSERT_EQ(w.ask(openCommand(file, pair.writerMode)), "open");
    for (Client& r : readers) ASSERT_EQ(r.ask(openCommand(file, pair.readerMode)), "open");
    for (Client& r : readers) r.send("read-for " + std::to_string(ms));
    for (Client& w : writers) w.send("write-for " + std::to_string(ms));
    nat4 lastCommitted = 0;
    for (Client& w : writers) {
      std::string line;
      while ((line = w.answer()).rfind("committed", 0) == 0) lastCommitted = std::max(lastCommitted, numberIn(line, "committed"));
      EXPECT_EQ(line.rfind("wrote", 0), 0u) << line;
    }
    for (Client& r : readers) {
      ReadReport report = parseReads(r.answer());
      EXPECT_EQ(report.mismatches, 0);
      EXPECT_GT(report.reads, 0);
      std::cout << "modes " << pair.readerMode << "/" << pair.writerMode << ": " << report.reads << " reads of "
                << lastCommitted << " transactions\n";
    }
    EXPECT_GT(lastCommitted, 5u) << "the writers made no progress";
    for (Client* c : {&writers[0], &writers[1], &readers[0], &readers[1]}) EXPECT_EQ(c->ask("close"), "closed");
    expectFreshRead(file, lastCommitted);
  }
}

// Writers of concurrent update change the working index under the writers'
// section alone: a process that reads or writes the working index under the
// lock may not share the database with them, whichever opens first.
TEST_F(ReaderViewTest, ModesThatCannotShareADatabaseAreRefusedAtOpen) {
  struct Case {
    int first, second;
    bool shared;
  };
  const Case cases[] = {
      {dbDatabase::accessReadWrite, dbDatabase::accessConcurrentUpdate, false},
      {dbDatabase::accessConcurrentUpdate, dbDatabase::accessReadWrite, false},
      {dbDatabase::accessReadOnly, dbDatabase::accessConcurrentUpdate, false},
      {dbDatabase::accessConcurrentUpdate, dbDatabase::accessReadOnly, false},
      {dbDatabase::accessConcurrentRead, dbDatabase::accessConcurrentUpdate, true},
      {dbDatabase::accessConcurrentUpdate, dbDatabase::accessConcurrentRead, true},
      {dbDatabase::accessConcurrentRead, dbDatabase::accessReadWrite, true},
      {dbDatabase::accessReadOnly, dbDatabase::accessReadWrite, true},
  };
  TempDir dir;
  std::string file = dir.file("m.rvd");
  create(file, dbDatabase::accessReadWrite, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.first) + " open, then mode " + std::to_string(c.second));
    Client first;
    ASSERT_EQ(first.ask(openCommand(file, c.first)), "open");
    RecordingDatabase second(static_cast<nat1>(c.second));
    bool opened = second.open(name.c_str(), file.c_str());
    EXPECT_EQ(opened, c.shared) << second.lastMessage();
    if (opened) {
      second.close();
    } else {
      EXPECT_NE(second.lastMessage().find("cannot share it"), std::string::npos) << second.lastMessage();
    }
    // The refused open left nothing behind: the first process reads on and closes.
    EXPECT_EQ(numberIn(first.ask("read"), "read"), 1u);
    EXPECT_EQ(first.ask("close"), "closed");
  }
  expectFreshRead(file, 1);
}

// A writer killed while it holds the lock, having appended to the table:
// readers that may not write the file cannot discard what it left, yet
// whether they waited for the lock at that moment or open afterwards, they
// read the last commit.
TEST_F(ReaderViewTest, ReadersThatCannotRecoverReadTheLastCommitAfterAWriterDied) {
  TempDir dir;
  std::string file = dir.file("r.rvd");
  create(file, dbDatabase::accessReadWrite, 30);
  if (HasFatalFailure()) return;
  // The readers open first: an open reads the stored tables under the lock.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int mode : {dbDatabase::accessReadOnly, dbDatabase::accessConcurrentRead}) {
    waiting.push_back(std::make_unique<Client>());
    ASSERT_EQ(waiting.back()->ask(openCommand(file, mode)), "open");
  }
  Client writer;
  ASSERT_EQ(writer.ask(openCommand(file, dbDatabase::accessReadWrite)), "open");
  ASSERT_EQ(writer.ask("append 5"), "appended");
  for (auto& r : waiting) r->send("read");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the readers wait by now
  writer.kill();
  for (auto& r : waiting) EXPECT_EQ(r->answer(), "read 30");
  for (int mode : {dbDatabase::accessReadOnly, dbDatabase::accessConcurrentRead}) {
    Client late;
    ASSERT_EQ(late.ask(openCommand(file, mode)), "open");
    EXPECT_EQ(late.ask("read"), "read 30") << "mode " << mode << ", opened after the death";
    EXPECT_EQ(late.ask("close"), "closed");
  }
  for (auto& r : waiting) EXPECT_EQ(r->ask("close"), "closed");
  expectFreshRead(file, 30);
}

// Two writers killed at random instants and started again, beside two
// readers that live on through it all, on a real disk file system: every
// read equals one committed state, and a fresh process reads at least the
// last commit any writer was told was done.
TEST_F(ReaderViewTest, LivingReadersSeeOnlyCommittedStatesWhileWritersAreKilled) {
  DiskDir disk;
  std::string file = disk.file("k.rvd");
  create(file, dbDatabase::accessReadWrite, 5);
  if (HasFatalFailure()) return;
  int kills = envNumber("TORVIK_VIEW_KILLS", 30);
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> pause(0, 150);  // milliseconds until the next kill
  long ms = kills * 75L + 1000;                      // the readers read all along

  std::vector<Client> readers(2);
  for (Client& r : readers) ASSERT_EQ(r.ask(openCommand(file, dbDatabase::accessReadWrite)), "open");
  for (Client& r : readers) r.send("read-for " + std::to_string(ms));
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  nat4 acknowledged = 0;  // the last commit a writer reported done
  auto startWriter = [&](std::unique_ptr<Client>& w) {
    w = std::make_unique<Client>();
    ASSERT_EQ(w->ask(openCommand(file, dbDatabase::accessReadWrite)), "open");
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    w->send("write-for " + std::to_string(std::max(left, 1L)));
  };
  // Takes in what a writer has reported so far, or all it reports when it ends.
  auto drain = [&](Client& w, bool toTheEnd) {
    std::string line;
    while (toTheEnd ? !(line = w.answer()).empty() : w.child.readLineWithin(0, line)) {
      if (line.rfind("wrote", 0) == 0) break;
      nat4 t = numberIn(line, "committed");
      EXPECT_NE(t, 0u) << "a writer answered: " << line;
      acknowledged = std::max(acknowledged, t);
    }
  };
  std::unique_ptr<Client> writers[2];
  for (auto& w : writers) startWriter(w);
  int rounds = 0;
  for (; rounds < kills && Clock::now() + std::chrono::milliseconds(200) < end; rounds++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    auto& victim = writers[random() % 2];
    drain(*victim, false);
    victim->kill();
    drain(*victim, false);  // reports that were on their way
    startWriter(victim);
    if (HasFatalFailure()) return;
  }
  for (auto& w : writers) drain(*w, true);
  long longest = 0, reads = 0;
  for (Client& r : readers) {
    ReadReport report = parseReads(r.answer());
    EXPECT_EQ(report.mismatches, 0);
    EXPECT_GT(report.reads, 0);
    reads += report.reads;
    longest = std::max(longest, report.longestMicroseconds);
    EXPECT_EQ(r.ask("close"), "closed");
  }
  for (auto& w : writers) EXPECT_EQ(w->ask("close"), "closed");
  std::cout << rounds << " writers killed; " << reads << " reads checked; last acknowledged commit " << acknowledged
            << "; longest read " << longest / 1000 << " ms" << (disk.mounted() ? "" : " (not on an image of its own: not root)") << "\n";
  expectFreshRead(file, acknowledged);
}

}  // namespace
