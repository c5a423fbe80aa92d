// Processes that die while others have the database open beside them: a
// victim is killed while it holds the lock, waits for it, commits (at each
// commit point), hands the lock to a waiting survivor, grows the file, opens,
// or at a random instant inside a long transaction; survivors (a reader, a
// writer, or both) must go on although they wait without limit, a third
// process opens and closes in between, and at the end a fresh process must
// read exactly the last commit and the integrity checker must pass. The file
// lies on a real disk file system (an ext4 image when run as root).
//
// TORVIK_DEATH_ROUNDS=<n> repeats the random-instant deaths n times a case
// (default 2).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "engine/integrity_check.h"
#include "tests/engine/lock_support.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/disk_dir.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// A survivor that has not gone on by then is stuck: slow disks take seconds, never this long.
constexpr int waitLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit).count();

// A survivor or a victim: a lock_client helper process.
class Client {
 public:
  explicit Client(std::vector<std::string> env = {}) : child("lock_client", {}, std::move(env)) {}
  void send(const std::string& command) {
    child.writeLine(command);
    sent.emplace_back(command, Clock::now());
  }
  // The answer to the oldest unanswered command, if it comes within the time.
  bool poll(int milliseconds, std::string& line) {
    if (!child.readLineWithin(milliseconds, line)) return false;
    if (!sent.empty()) {
      longestWait = std::max(longestWait, Clock::now() - sent.front().second);
      sent.erase(sent.begin());
    }
    return true;
  }
  // The answer, or a text telling what did not come within the time.
  std::string answer(int milliseconds = waitLimit) {
    std::string line;
    if (poll(milliseconds, line)) return line;
    return "no answer to '" + (sent.empty() ? std::string("?") : sent.front().first) + "' within " +
           std::to_string(milliseconds) + " ms";
  }
  std::string ask(const std::string& command, int milliseconds = waitLimit) {
    send(command);
    return answer(milliseconds);
  }
  void kill() {
    child.kill(SIGKILL);
    child.wait();
  }

  ChildProcess child;
  std::vector<std::pair<std::string, Clock::time_point>> sent;  // commands not answered yet
  // The longest any command waited for its answer, over the whole run.
  static Clock::duration longestWait;
};

Clock::duration Client::longestWait{};

enum class Death {
  holding,
  waiting,
  afterDataFlush,
  afterRootSwitch,
  afterSecondFlush,
  granting,
  randomInstant,
  growing,
  inOpen
};

const char* deathName(Death d) {
  switch (d) {
    case Death::holding: return "holding the lock";
    case Death::waiting: return "waiting for the lock";
    case Death::afterDataFlush: return "commit after the data flush";
    case Death::afterRootSwitch: return "commit after the root switch";
    case Death::afterSecondFlush: return "commit after the second flush";
    case Death::granting: return "granting the lock to a waiter";
    case Death::randomInstant: return "random instant in a long transaction";
    case Death::growing: return "growing the file";
    case Death::inOpen: return "inside open";
  }
  return "";
}

struct Survivors {
  bool reader;
  bool writer;
};

constexpr int objects = 3000;  // written by every transaction, so that one takes a while
constexpr int4 before = 1;     // the value committed before the death
constexpr int4 victims = 2;    // the value the victim writes

class ProcessDeathTest : public ::testing::Test {
 protected:
  DiskDir dir;
  std::string name = uniqueName("death");
  std::string file = dir.file("d.rvd");
  std::mt19937 random{20261212};
  std::map<std::string, int> survived;

  std::string openCommand(int mode) { return "open " + name + " " + file + " " + std::to_string(mode) + " - 0"; }

  void prepare(int mode) {
    Client c;
    ASSERT_EQ(c.ask(openCommand(mode)), "open");
    ASSERT_EQ(c.ask("begin 1"), "granted");
    ASSERT_EQ(c.ask("make " + std::to_string(objects)), "made");
    ASSERT_EQ(c.ask("fill " + std::to_string(objects) + " " + std::to_string(before)), "filled");
    ASSERT_EQ(c.ask("commit"), "done");
    ASSERT_EQ(c.ask("close"), "closed");
  }

  static std::string fill(int4 v) { return "fill " + std::to_string(objects) + " " + std::to_string(v); }
  static std::string values(int4 v) { return "values " + std::to_string(v) + " " + std::to_string(v); }
  static std::string check() { return "check " + std::to_string(objects); }

  // The value a consistent read gave, or -1 when the objects disagree.
  static int4 readValue(Client& c) {
    std::string reply = c.ask(check());
    int4 lo, hi;
    if (sscanf(reply.c_str(), "values %d %d", &lo, &hi) != 2 || lo != hi) {
      ADD_FAILURE() << "inconsistent read: " << reply;
      return -1;
    }
    return lo;
  }

  void runCase(Death death, Survivors who, bool concurrent);
};

// writerMode is 1, or 3 for concurrent update (the reader then reads in mode 2).
void ProcessDeathTest::runCase(Death death, Survivors who, bool concurrent) {
  SCOPED_TRACE(std::string(deathName(death)) + (who.reader ? ", reader" : "") + (who.writer ? ", writer" : "") +
               (concurrent ? ", concurrent update" : ""));
  int writerMode = concurrent ? dbDatabase::accessConcurrentUpdate : dbDatabase::accessReadWrite;
  int readerMode = concurrent ? dbDatabase::accessConcurrentRead : dbDatabase::accessReadWrite;
  for (const char* f : {"d.rvd", "flushed.rvd", "image.rvd"}) std::filesystem::remove(dir.file(f));
  prepare(writerMode);
  if (HasFatalFailure()) return;

  std::unique_ptr<Client> reader, writer;
  if (who.reader) {
    reader = std::make_unique<Client>();
    ASSERT_EQ(reader->ask(openCommand(readerMode)), "open");
  }
  if (who.writer) {
    writer = std::make_unique<Client>(std::vector<std::string>{"TORVIK_FLUSH_IMAGE=" + dir.file("flushed.rvd")});
    ASSERT_EQ(writer->ask(openCommand(writerMode)), "open");
  }
  std::vector<std::string> env;
  if (death == Death::afterDataFlush) env.push_back("TORVIK_FAULT_POINT=commit.afterDataFlush:1");
  if (death == Death::afterRootSwitch) env.push_back("TORVIK_FAULT_POINT=commit.afterRootSwitch:1");
  if (death == Death::afterSecondFlush) env.push_back("TORVIK_FAULT_POINT=commit.afterSecondFlush:1");
  // The first grant of its commit is made to a waiting survivor.
  if (death == Death::granting) env.push_back("TORVIK_FAULT_POINT=lock.grantMade:1");
  if (death == Death::growing) env.push_back("TORVIK_FAULT_POINT=extend.afterRemap:1");
  Client victim(env);

  // Values a read right after the death may give.
  std::set<int4> possible = {before};
  // A writer that holds the lock across the death of a victim waiting for it:
  // the writer survivor, or a process of its own.
  std::unique_ptr<Client> holder;
  auto holdTheLock = [&] {
    Client* h = writer.get();
    if (h == nullptr) {
      holder = std::make_unique<Client>();
      ASSERT_EQ(holder->ask(openCommand(writerMode)), "open");
      h = holder.get();
    }
    ASSERT_EQ(h->ask("begin 1"), "granted");
    ASSERT_EQ(h->ask(fill(victims)), "filled");
  };
  // Survivors ask for the lock while the victim has it, and wait.
  auto survivorsWait = [&] {
    if (writer) writer->send("begin 1");
    if (reader && !concurrent) reader->send("begin 0");
  };

  if (death == Death::waiting || death == Death::inOpen) {
    // An open takes the lock to load the schema: the waiting victim opens first.
    if (death == Death::waiting) {
      ASSERT_EQ(victim.ask(openCommand(writerMode)), "open");
    }
    holdTheLock();
    if (HasFatalFailure()) return;
    victim.send(death == Death::inOpen ? openCommand(writerMode) : "begin 1");
    if (reader && !concurrent) reader->send("begin 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the victim is waiting by now
    victim.kill();
    Client* h = writer ? writer.get() : holder.get();
    ASSERT_EQ(h->ask("commit"), "done");
    if (holder) {
      ASSERT_EQ(holder->ask("close"), "closed");
    }
    possible = {victims};
    if (writer) writer->send("begin 1");
  } else {
    ASSERT_EQ(victim.ask(openCommand(writerMode)), "open");
    ASSERT_EQ(victim.ask("begin 1"), "granted");
    if (death == Death::randomInstant) {
      survivorsWait();
      victim.send(fill(victims));
      victim.send("commit");
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
      victim.kill();
      possible = {before, victims};
    } else {
      ASSERT_EQ(victim.ask(fill(victims)), "filled");
      survivorsWait();
      if (death == Death::holding) {
        victim.kill();
      } else {
        victim.send(death == Death::growing ? "grow 16777216" : "commit");
        ASSERT_TRUE(victim.child.endsWithin(waitLimit)) << "the victim did not die at its fault point but answered "
                                                   << victim.answer(0);
        int status = victim.child.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 99) << "the victim did not die at its fault point";
        // Past its root switch the victim's commit stands; a granting victim
        // dies there (granting a reader) or after its commit (granting a writer).
        if (death == Death::afterRootSwitch || death == Death::afterSecondFlush || death == Death::granting) {
          possible = {victims};
        }
      }
    }
  }

  // The survivors go on, in whatever order the lock passes to them. A reader
  // of the committed state is not held up by the concurrent writer, but the
  // writer's commit waits for it: it reads first.
  if (reader && concurrent) reader->send("begin 0");
  bool writerWaits = writer != nullptr, readerWaits = reader != nullptr;
  int4 expected = -1;  // the last value a survivor committed or read
  auto giveUp = Clock::now() + kWaitLimit;
  auto readerReads = [&](const std::string& reply) {
    ASSERT_EQ(reply, "granted");
    int4 seen = readValue(*reader);
    EXPECT_TRUE(possible.count(seen)) << "the reader read " << seen;
    ASSERT_EQ(reader->ask("commit"), "done");
    if (!writer) expected = seen;
    readerWaits = false;
  };
  if (reader && concurrent) readerReads(reader->answer());
  while (writerWaits || readerWaits) {
    ASSERT_LT(Clock::now(), giveUp) << "survivors still waiting after " << kWaitLimit.count()
                                    << " s:" << (writerWaits ? " the writer" : "") << (readerWaits ? " the reader" : "");
    std::string reply;
    if (writerWaits && writer->poll(20, reply)) {
      ASSERT_EQ(reply, "granted");
      int4 seen = readValue(*writer);
      EXPECT_TRUE(possible.count(seen)) << "the writer read " << seen;
      expected = seen + 10;
      ASSERT_EQ(writer->ask(fill(expected)), "filled");
      ASSERT_EQ(writer->ask("commit"), "done");
      // The disk as the writer's last flush left it, now that its commit returned.
      std::filesystem::copy_file(dir.file("flushed.rvd"), dir.file("image.rvd"),
                                 std::filesystem::copy_options::overwrite_existing);
      possible.insert(expected);
      writerWaits = false;
    }
    if (readerWaits && reader->poll(20, reply)) readerReads(reply);
  }
  // A third process opens and closes in between, and changes nothing.
  Client third;
  ASSERT_EQ(third.ask(openCommand(writerMode)), "open");
  ASSERT_EQ(third.ask("close"), "closed");
  if (reader) {
    ASSERT_EQ(reader->ask("begin 0"), "granted");
    EXPECT_EQ(readValue(*reader), expected) << "the reader's last read";
    ASSERT_EQ(reader->ask("commit"), "done");
  }
  for (Client* c : {writer.get(), reader.get()}) {
    if (c) {
      ASSERT_EQ(c->ask("close"), "closed");
    }
  }

  // What a fresh process reads, and what the checker says.
  Client fresh;
  ASSERT_EQ(fresh.ask(openCommand(dbDatabase::accessReadWrite)), "open");
  ASSERT_EQ(fresh.ask("begin 0"), "granted");
  int4 last = readValue(fresh);
  if (expected >= 0) {
    EXPECT_EQ(last, expected);
  } else {
    EXPECT_TRUE(possible.count(last)) << "a fresh process read " << last;
  }
  ASSERT_EQ(fresh.ask("commit"), "done");
  EXPECT_EQ(fresh.ask("users"), "users 1");
  ASSERT_EQ(fresh.ask("close"), "closed");
  dbIntegrityReport report = dbCheckFile(file.c_str());
  EXPECT_TRUE(report.clean()) << report.summary();
  if (writer) {
    // A power loss right after the surviving writer's commit returned keeps
    // what it flushed: the commit, in a file a fresh process opens and the
    // checker passes.
    std::string image = dir.file("image.rvd");
    Client fromDisk;
    ASSERT_EQ(fromDisk.ask("open " + name + "img " + image + " 1 - 0"), "open");
    ASSERT_EQ(fromDisk.ask("begin 0"), "granted");
    EXPECT_EQ(readValue(fromDisk), expected) << "the disk image after the survivor's commit";
    ASSERT_EQ(fromDisk.ask("close"), "closed");
    dbIntegrityReport imageReport = dbCheckFile(image.c_str());
    EXPECT_TRUE(imageReport.clean()) << imageReport.summary();
  }
  if (!HasFailure()) survived[deathName(death)] += 1;
}

// A process that dies inside a transaction that outgrew the object index
// (its working root then names a larger array of its own) leaves the index
// to recovery: the writers after it, in another process or, after a failed
// flush and a reopen, in the same one, make more objects in transaction
// after transaction, and a fresh process and the checker find exactly what
// they committed.
TEST_F(ProcessDeathTest, WritersGoOnAfterADeathInATransactionThatOutgrewTheIndex) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* ending;  // the victim's last command, "" for none
  };
  const Case cases[] = {
      {"killed holding the lock", {}, ""},
      {"killed inside its commit", {"TORVIK_FAULT_POINT=commit.afterDataFlush:1"}, "commit"},
      // The first flush marks the file dirty, the second is the commit's.
      {"its commit's flush failed", {"TORVIK_FAULT_FAIL=file.flush:2"}, "commit"},
  };
  constexpr int grown = 70000;  // more identifiers than a new index holds
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    prepare(dbDatabase::accessReadWrite);
    if (HasFatalFailure()) return;
    auto victim = std::make_unique<Client>(c.env);
    ASSERT_EQ(victim->ask(openCommand(dbDatabase::accessReadWrite)), "open");
    ASSERT_EQ(victim->ask("begin 1"), "granted");
    ASSERT_EQ(victim->ask("make " + std::to_string(grown)), "made");
    std::unique_ptr<Client> writer;
    if (std::string(c.what) == "its commit's flush failed") {
      ASSERT_EQ(victim->ask(c.ending), "error " + std::to_string(FileError));
      // Nothing commits on top of a failed flush until the file is opened anew.
      ASSERT_EQ(victim->ask("close"), "closed");
      ASSERT_EQ(victim->ask(openCommand(dbDatabase::accessReadWrite)), "open");
      writer = std::move(victim);
    } else {
      if (*c.ending) {
        victim->send(c.ending);
        ASSERT_TRUE(victim->child.endsWithin(waitLimit));
      }
      victim->kill();
      writer = std::make_unique<Client>();
      ASSERT_EQ(writer->ask(openCommand(dbDatabase::accessReadWrite)), "open");
    }
    int made = objects;
    for (int round = 1; round <= 4; round++) {
      ASSERT_EQ(writer->ask("begin 1"), "granted");
      ASSERT_EQ(writer->ask("make " + std::to_string(500 * round)), "made");
      made += 500 * round;
      ASSERT_EQ(writer->ask("fill " + std::to_string(made) + " " + std::to_string(10 * round)), "filled");
      ASSERT_EQ(writer->ask("commit"), "done");
    }
    ASSERT_EQ(writer->ask("close"), "closed");
    Client fresh;
    ASSERT_EQ(fresh.ask(openCommand(dbDatabase::accessReadWrite)), "open");
    ASSERT_EQ(fresh.ask("begin 0"), "granted");
    EXPECT_EQ(fresh.ask("check " + std::to_string(made)), "values 40 40");
    ASSERT_EQ(fresh.ask("commit"), "done");
    ASSERT_EQ(fresh.ask("close"), "closed");
    dbIntegrityReport report = dbCheckFile(file.c_str());
    EXPECT_TRUE(report.clean()) << report.summary();
  }
}

TEST_F(ProcessDeathTest, SurvivorsGoOnAndAFreshProcessReadsTheLastCommit) {
  if (!dir.mounted()) std::cout << "[ not root: the database lies in a folder of /var/tmp, not on an image of its own ]\n";
  const char* rounds = getenv("TORVIK_DEATH_ROUNDS");
  int randomRounds = rounds ? std::max(1, atoi(rounds)) : 2;
  const Survivors sets[] = {{true, false}, {false, true}, {true, true}};
  for (bool concurrent : {false, true}) {
    for (Death death : {Death::holding, Death::waiting, Death::afterDataFlush, Death::afterRootSwitch,
                        Death::afterSecondFlush, Death::granting, Death::randomInstant, Death::growing,
                        Death::inOpen}) {
      // Writers of concurrent update queue on a section of their own: no grant is made to them.
      if (concurrent && death == Death::granting) continue;
      int repeat = death == Death::randomInstant ? randomRounds : 1;
      for (const Survivors& who : sets) {
        for (int r = 0; r < repeat; r++) {
          runCase(death, who, concurrent);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  for (const auto& [kind, n] : survived) std::cout << "survived: " << kind << ": " << n << "\n";
  std::cout << "longest wait of a survivor: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Client::longestWait).count() << " ms\n";
}

}  // namespace
