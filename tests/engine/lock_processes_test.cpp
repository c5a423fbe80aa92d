// The database lock among processes: writers and readers of another process
// wait for a writer, the concurrent access modes, stopped holders that keep
// their locks past a waiter's time-out, and holders that were killed.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/engine/lock_support.h"
#include "engine/integrity_check.h"
#include "tests/support/child_process.h"
#include "tests/support/shared_objects.h"
#include "tests/support/temp_dir.h"

namespace {

using Lock = dbDatabase::dbLockType;
constexpr Lock shared = dbDatabase::dbSharedLock;
constexpr Lock exclusive = dbDatabase::dbExclusiveLock;

// A lock_client helper process.
class Client {
 public:
  Client() : child("lock_client", {}) {}
  std::string ask(const std::string& command) {
    send(command);
    return answer();
  }
  void send(const std::string& command) { child.writeLine(command); }
  std::string answer() { return child.readLine(); }
  ChildProcess child;
};

class LockProcessesTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string name = uniqueName("lockproc");
  std::string file = dir.file("p.rvd");

  // Killed helpers may have been the last users of the database.
  void TearDown() override { removeSharedObjects(name); }

  std::string openCommand(int mode, const std::string& timeout = "-", int delay = 0) {
    return "open " + name + " " + file + " " + std::to_string(mode) + " " + timeout + " " + std::to_string(delay);
  }
  // Opens db and stores the test object with the given value.
  void openWithObject(LockDatabase& db, int4 value, nat4 timeout = dbWaitForever) {
    ASSERT_TRUE(db.open(name.c_str(), file.c_str(), timeout));
    db.beginTransaction(exclusive);
    ASSERT_EQ(createTestObject(db), testObject);
    writeTestObject(db, value);
    db.commit();
  }
  template <class Cond>
  void waitFor(LockDatabase& db, const char* what, Cond cond) {
    ASSERT_TRUE(eventually([&] { return cond(db.counters()); })) << "waiting for " << what;
  }
  int4 readCommitted(LockDatabase& db) {
    db.beginTransaction(shared);
    int4 v = readTestObject(db);
    db.commit();
    return v;
  }
};

TEST_F(LockProcessesTest, WriterBlocksWriterAndReaderOfAnotherProcessUntilItCommits) {
  LockDatabase db;
  openWithObject(db, 1);
  Client writer, reader;
  ASSERT_EQ(writer.ask(openCommand(dbDatabase::accessReadWrite)), "open");
  ASSERT_EQ(reader.ask(openCommand(dbDatabase::accessReadWrite)), "open");

  db.beginTransaction(exclusive);
  writeTestObject(db, 2);
  writer.send("begin 1");
  waitFor(db, "the other process's writer to wait", [](LockCounters n) { return n.waitingWriters == 1; });
  reader.send("begin 0");
  waitFor(db, "the reader to wait", [](LockCounters n) { return n.waitingReaders == 1; });

  db.commit();
  // The commit grants the waiting reader; the writer waits until it ends.
  EXPECT_EQ(reader.answer(), "granted");
  EXPECT_EQ(reader.ask("read"), "value 2");
  EXPECT_EQ(db.counters().waitingWriters, 1);
  EXPECT_EQ(reader.ask("commit"), "done");
  EXPECT_EQ(writer.answer(), "granted");
  EXPECT_EQ(writer.ask("read"), "value 2");
  EXPECT_EQ(writer.ask("write 3"), "written");
  EXPECT_EQ(writer.ask("commit"), "done");
  EXPECT_EQ(readCommitted(db), 3);
  EXPECT_EQ(writer.ask("close"), "closed");
  EXPECT_EQ(reader.ask("close"), "closed");
  db.close();
}

TEST_F(LockProcessesTest, ConcurrentReaderSeesTheCommittedStateWhileAConcurrentUpdateWriterWorks) {
  LockDatabase db(dbDatabase::accessConcurrentUpdate);
  openWithObject(db, 1);
  Client reader, otherWriter;
  ASSERT_EQ(reader.ask(openCommand(dbDatabase::accessConcurrentRead)), "open");
  ASSERT_EQ(otherWriter.ask(openCommand(dbDatabase::accessConcurrentUpdate)), "open");

  db.beginTransaction(exclusive);
  writeTestObject(db, 2);
  EXPECT_EQ(db.counters().writers, 0);  // a concurrent-update writer holds the writers' section only
  int4 idBefore = db.counters().transactionId;
  otherWriter.send("begin 1");
  otherWriter.send("transaction");  // answered as soon as it is granted
  EXPECT_EQ(reader.ask("begin 0"), "granted");
  EXPECT_EQ(reader.ask("read"), "value 1");
  EXPECT_EQ(reader.ask("commit"), "done");

  nat4 rootBefore = db.committedRoot();
  db.commit();
  EXPECT_NE(db.committedRoot(), rootBefore);
  EXPECT_EQ(reader.ask("begin 0"), "granted");
  EXPECT_EQ(reader.ask("read"), "value 2");
  // The other writer got the writers' section only after the commit.
  EXPECT_EQ(otherWriter.answer(), "granted");
  EXPECT_EQ(otherWriter.answer(), "transaction " + std::to_string(idBefore + 1));
  EXPECT_EQ(otherWriter.ask("read"), "value 2");
  EXPECT_EQ(otherWriter.ask("write 3"), "written");
  EXPECT_EQ(reader.ask("read"), "value 2");
  EXPECT_EQ(reader.ask("commit"), "done");
  EXPECT_EQ(otherWriter.ask("commit"), "done");
  EXPECT_EQ(reader.ask("begin 0"), "granted");
  EXPECT_EQ(reader.ask("read"), "value 3");
  EXPECT_EQ(reader.ask("commit"), "done");
  EXPECT_EQ(reader.ask("close"), "closed");
  EXPECT_EQ(otherWriter.ask("close"), "closed");
  db.close();
}

// A holder that is stopped (or merely slow) is alive: it keeps its lock
// however long it holds it. A waiter with a finite time-out gives up with
// LockTimeout, having changed nothing; one without a limit waits until the
// holder goes on and commits, and then reads what it committed.
TEST_F(LockProcessesTest, StoppedWriterKeepsItsLock) {
  LockDatabase db;
  openWithObject(db, 1);
  int4 value = 1;
  for (const char* timeout : {"200", "-"}) {
    SCOPED_TRACE(std::string("waiter's time-out ") + timeout);
    Client stopped, waiter;
    ASSERT_EQ(stopped.ask(openCommand(dbDatabase::accessReadWrite, "200")), "open");
    ASSERT_EQ(waiter.ask(openCommand(dbDatabase::accessReadWrite, timeout)), "open");
    ASSERT_EQ(stopped.ask("begin 1"), "granted");
    ASSERT_EQ(stopped.ask("write " + std::to_string(value + 10)), "written");
    stopped.child.kill(SIGSTOP);

    waiter.send("begin 1");
    std::string line;
    bool answered = std::string(timeout) == "-" ? waiter.child.readLineWithin(1000, line) : !(line = waiter.answer()).empty();
    if (std::string(timeout) == "-") {
      EXPECT_FALSE(answered) << line;
    } else {
      EXPECT_EQ(line, "error " + std::to_string(LockTimeout));
      LockCounters n = db.counters();
      EXPECT_EQ(n.writers, 1);
      EXPECT_EQ(n.waitingWriters, 0);
    }
    stopped.child.kill(SIGCONT);
    // What the holder writes after it goes on is its own transaction's.
    EXPECT_EQ(stopped.ask("write " + std::to_string(value += 10)), "written");
    EXPECT_EQ(stopped.ask("commit"), "done");
    // The waiter without a limit is granted now; the other asks again.
    EXPECT_EQ(answered ? waiter.ask("begin 1") : waiter.answer(), "granted");
    EXPECT_EQ(waiter.ask("read"), "value " + std::to_string(value));
    EXPECT_EQ(waiter.ask("commit"), "done");
    EXPECT_EQ(stopped.ask("close"), "closed");
    EXPECT_EQ(waiter.ask("close"), "closed");
    EXPECT_EQ(readCommitted(db), value);
    LockCounters n = db.counters();
    EXPECT_EQ(n.writers, 0);
    EXPECT_EQ(n.readers, 0);
    EXPECT_EQ(n.waitingWriters, 0);
    EXPECT_EQ(n.waitingReaders, 0);
  }
  db.close();
}

// A writer whose wait behind a stopped reader times out withdraws its
// request: readers that queued behind it go on at once, and the stopped
// reader still holds its lock when it resumes.
TEST_F(LockProcessesTest, WriterTimingOutBehindAStoppedReaderLetsTheReadersBehindItIn) {
  LockDatabase db;
  openWithObject(db, 1, 1000);
  Client stopped, queued;  // the queued reader waits without limit
  ASSERT_EQ(stopped.ask(openCommand(dbDatabase::accessReadWrite, "-")), "open");
  ASSERT_EQ(queued.ask(openCommand(dbDatabase::accessReadWrite, "-")), "open");
  ASSERT_EQ(stopped.ask("begin 0"), "granted");
  stopped.child.kill(SIGSTOP);
  {
    DbThread w(db);
    std::future<void> write = w.run([&] { db.beginTransaction(exclusive); });
    waitFor(db, "the writer to wait", [](LockCounters n) { return n.waitingWriters == 1; });
    queued.send("begin 0");
    waitFor(db, "the reader to queue behind the writer", [](LockCounters n) { return n.waitingReaders == 1; });
    try {
      awaitResult(write, "the writer's wait to time out");
      ADD_FAILURE() << "the writer was granted the lock a stopped reader holds";
    } catch (const dbException& e) {
      EXPECT_EQ(e.getErrCode(), LockTimeout);
    }
  }
  EXPECT_EQ(queued.answer(), "granted");
  EXPECT_EQ(queued.ask("read"), "value 1");
  LockCounters n = db.counters();
  EXPECT_EQ(n.writers, 0);
  EXPECT_EQ(n.readers, 2);  // the stopped reader's and the queued one's
  EXPECT_EQ(n.waitingWriters, 0);
  EXPECT_EQ(n.waitingReaders, 0);
  EXPECT_EQ(queued.ask("commit"), "done");
  stopped.child.kill(SIGCONT);
  EXPECT_EQ(stopped.ask("read"), "value 1");
  EXPECT_EQ(stopped.ask("commit"), "done");
  db.beginTransaction(exclusive);
  writeTestObject(db, 2);
  db.commit();
  EXPECT_EQ(readCommitted(db), 2);
  EXPECT_EQ(stopped.ask("close"), "closed");
  EXPECT_EQ(queued.ask("close"), "closed");
  db.close();
}

// A reader that upgrades beside a stopped reader gives up when its wait
// times out and keeps its shared lock; the upgrade is withdrawn, so the next
// reader that upgrades waits for its partner instead of being refused.
TEST_F(LockProcessesTest, UpgradeTimingOutBesideAStoppedReaderEndsTheUpgrade) {
  LockDatabase db;
  openWithObject(db, 1, 200);
  Client stopped;
  ASSERT_EQ(stopped.ask(openCommand(dbDatabase::accessReadWrite, "200")), "open");
  ASSERT_EQ(stopped.ask("begin 0"), "granted");
  stopped.child.kill(SIGSTOP);

  {
    DbThread a(db), b(db), c(db);
    a.call([&] { db.beginTransaction(shared); });
    a.call([&] {
      try {
        db.beginTransaction(exclusive);
        ADD_FAILURE() << "the upgrade was granted beside a stopped reader";
      } catch (const dbException& e) {
        EXPECT_EQ(e.getErrCode(), LockTimeout);
      }
    });
    LockCounters n = db.counters();
    EXPECT_EQ(n.writers, 0);
    EXPECT_EQ(n.readers, 2);
    EXPECT_EQ(n.upgradeWaiting, 0);
    EXPECT_EQ(n.waitingWriters, 0);
    a.call([&] {
      EXPECT_EQ(readTestObject(db), 1);
      db.commit();
    });
    stopped.child.kill(SIGCONT);
    EXPECT_EQ(stopped.ask("commit"), "done");

    b.call([&] { db.beginTransaction(shared); });
    c.call([&] { db.beginTransaction(shared); });
    std::future<void> upgrade = b.run([&] { db.beginTransaction(exclusive); });
    waitFor(db, "b's upgrade to wait for c", [](LockCounters k) { return k.upgradeWaiting == 1; });
    c.call([&] { db.commit(); });
    awaitResult(upgrade, "b's upgrade once c ended");
    b.call([&] {
      writeTestObject(db, 2);
      db.commit();
    });
  }
  EXPECT_EQ(readCommitted(db), 2);
  LockCounters n = db.counters();
  EXPECT_EQ(n.writers, 0);
  EXPECT_EQ(n.readers, 0);
  EXPECT_EQ(n.upgradeWaiting, 0);
  EXPECT_EQ(stopped.ask("close"), "closed");
  db.close();
}

// A precommitted transaction stays in the working index and is made durable
// by the thread's next commit: after that commit the process may die.
TEST_F(LockProcessesTest, CommitAfterPrecommitMakesTheChangeDurable) {
  {
    LockDatabase db;
    openWithObject(db, 1);
    db.close();
  }
  {
    Client dying;
    ASSERT_EQ(dying.ask(openCommand(dbDatabase::accessReadWrite)), "open");
    ASSERT_EQ(dying.ask("begin 1"), "granted");
    ASSERT_EQ(dying.ask("write 7"), "written");
    ASSERT_EQ(dying.ask("precommit"), "done");
    ASSERT_EQ(dying.ask("commit"), "done");
    dying.child.kill(SIGKILL);
    dying.child.wait();
  }
  LockDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  EXPECT_EQ(readCommitted(db), 7);
  db.close();
  dbIntegrityReport report = dbCheckFile(file.c_str());
  EXPECT_TRUE(report.clean()) << report.summary();
}

// Work a process leaves for a later commit (a precommit, or a thread that
// detaches without commit) waits in the working index, where a dead
// process's leftovers are discarded with it. Its process is told, waiting
// without limit or not: its next commit, or its next transaction, fails
// with ChangesDiscarded and stores nothing, so that no later part of its
// sequence is stored without the first. Work a living process commits
// meanwhile stores it; work of a process that dies itself is discarded. In
// every case a fresh process and the checker find exactly what was
// reported stored.
TEST_F(LockProcessesTest, WorkLeftForALaterCommitIsStoredOrReportedLost) {
  enum Then { otherDiesThenCommit, otherDiesThenTransaction, otherCommits, leaverDies };
  const char* thenNames[] = {"another process dies, then commit", "another process dies, then a transaction",
                             "another process commits", "the process itself dies"};
  for (const char* leave : {"precommit", "detach-thread"}) {
    for (Then then : {otherDiesThenCommit, otherDiesThenTransaction, otherCommits, leaverDies}) {
      for (const char* timeout : {"-", "500"}) {
        SCOPED_TRACE(std::string(leave) + ", " + thenNames[then] + ", time-out " + timeout);
        std::filesystem::remove(file);
        {
          LockDatabase db;
          openWithObject(db, 1);
          db.close();
        }
        auto leaver = std::make_unique<Client>();
        Client other;
        ASSERT_EQ(leaver->ask(openCommand(dbDatabase::accessReadWrite, timeout)), "open");
        ASSERT_EQ(other.ask(openCommand(dbDatabase::accessReadWrite, timeout)), "open");
        oid_t created = 0;
        if (std::string(leave) == "precommit") {
          ASSERT_EQ(leaver->ask("begin 1"), "granted");
          ASSERT_EQ(leaver->ask("write 10"), "written");
          ASSERT_EQ(sscanf(leaver->ask("create").c_str(), "created %u", &created), 1);
          ASSERT_EQ(leaver->ask("precommit"), "done");
        } else {
          ASSERT_EQ(sscanf(leaver->ask("detach-thread 10").c_str(), "detached %u", &created), 1);
        }
        int4 expected = 10;
        bool createdStays = true;
        switch (then) {
          case otherDiesThenCommit:
          case otherDiesThenTransaction:
            ASSERT_EQ(other.ask("begin 1"), "granted");
            ASSERT_EQ(other.ask("write 20"), "written");
            other.child.kill(SIGKILL);
            other.child.wait();
            expected = 1;
            createdStays = false;
            if (then == otherDiesThenCommit) {
              EXPECT_EQ(leaver->ask("commit"), "error " + std::to_string(ChangesDiscarded));
            } else {
              EXPECT_EQ(leaver->ask("begin 1"), "error " + std::to_string(ChangesDiscarded));
              // Told once: what it does now is a sequence of its own.
              ASSERT_EQ(leaver->ask("begin 1"), "granted");
              EXPECT_EQ(leaver->ask("read"), "value 1");
              ASSERT_EQ(leaver->ask("write 30"), "written");
              expected = 30;
            }
            EXPECT_EQ(leaver->ask("commit"), "done");
            break;
          case otherCommits:
            ASSERT_EQ(other.ask("begin 1"), "granted");
            EXPECT_EQ(other.ask("read"), "value 10");
            ASSERT_EQ(other.ask("write 20"), "written");
            ASSERT_EQ(other.ask("commit"), "done");
            EXPECT_EQ(leaver->ask("commit"), "done");
            expected = 20;
            break;
          case leaverDies:
            leaver->child.kill(SIGKILL);
            leaver->child.wait();
            leaver.reset();
            ASSERT_EQ(other.ask("begin 1"), "granted");
            EXPECT_EQ(other.ask("read"), "value 1");
            ASSERT_EQ(other.ask("write 20"), "written");
            ASSERT_EQ(other.ask("commit"), "done");
            expected = 20;
            createdStays = false;
            break;
        }
        if (leaver) {
          EXPECT_EQ(leaver->ask("close"), "closed");
        }
        if (then == otherCommits || then == leaverDies) {
          EXPECT_EQ(other.ask("close"), "closed");
        }

        Client fresh;
        ASSERT_EQ(fresh.ask(openCommand(dbDatabase::accessReadWrite)), "open");
        ASSERT_EQ(fresh.ask("begin 0"), "granted");
        EXPECT_EQ(fresh.ask("read"), "value " + std::to_string(expected));
        EXPECT_EQ(fresh.ask("exists " + std::to_string(created)), createdStays ? "exists yes" : "exists no");
        EXPECT_EQ(fresh.ask("commit"), "done");
        EXPECT_EQ(fresh.ask("users"), "users 1");
        EXPECT_EQ(fresh.ask("close"), "closed");
        dbIntegrityReport report = dbCheckFile(file.c_str());
        EXPECT_TRUE(report.clean()) << report.summary();
      }
    }
  }
}

// Closing while another process holds the write lock must leave the file
// marked dirty: when that writer then dies, the next open has to discard
// its changes by recovery.
TEST_F(LockProcessesTest, CloseLeavesTheFileDirtyWhileAnotherProcessWrites) {
  {
    LockDatabase db;
    openWithObject(db, 1);
    db.close();  // clean: the dirty mark is cleared
  }
  {
    LockDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    Client writer;
    ASSERT_EQ(writer.ask(openCommand(dbDatabase::accessReadWrite)), "open");
    ASSERT_EQ(writer.ask("begin 1"), "granted");
    ASSERT_EQ(writer.ask("write 5"), "written");
    db.close();
    writer.child.kill(SIGKILL);
    writer.child.wait();
  }
  LockDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  EXPECT_EQ(readCommitted(db), 1);  // the dead writer's change is gone
  db.close();
  dbIntegrityReport report = dbCheckFile(file.c_str());
  EXPECT_TRUE(report.clean()) << report.summary();
}

// A read-only reader behind a stopped writer gives up after its time-out
// like any other waiter, and reads once the writer has gone on and committed.
TEST_F(LockProcessesTest, ReadOnlyReaderBehindAStoppedWriterTimesOut) {
  LockDatabase db;
  openWithObject(db, 1, 100);
  LockDatabase readOnly(dbDatabase::accessReadOnly);
  ASSERT_TRUE(readOnly.open(name.c_str(), file.c_str(), 100));
  Client writer;
  ASSERT_EQ(writer.ask(openCommand(dbDatabase::accessReadWrite)), "open");
  ASSERT_EQ(writer.ask("begin 1"), "granted");
  ASSERT_EQ(writer.ask("write 2"), "written");
  writer.child.kill(SIGSTOP);
  try {
    readOnly.beginTransaction(shared);
    ADD_FAILURE() << "a reader was granted while a stopped writer holds the lock";
  } catch (const dbException& e) {
    EXPECT_EQ(e.getErrCode(), LockTimeout);
  }
  LockCounters n = db.counters();
  EXPECT_EQ(n.writers, 1);
  EXPECT_EQ(n.waitingReaders, 0);
  writer.child.kill(SIGCONT);
  EXPECT_EQ(writer.ask("commit"), "done");
  EXPECT_EQ(readCommitted(readOnly), 2);
  readOnly.close();
  EXPECT_EQ(writer.ask("close"), "closed");
  db.close();
}

// A process killed inside the global critical section or holding the
// exclusive lock does not keep the next opener out when nobody else is alive.
TEST_F(LockProcessesTest, HolderKilledWhileAloneDoesNotBlockTheNextOpener) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;  // the last one is answered before the kill
  };
  const Case cases[] = {
      {"global critical section", {"hold-global"}},
      {"exclusive lock with a change", {"begin 1", "write 7"}},
  };
  {
    LockDatabase db;
    openWithObject(db, 1);
    db.close();
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      Client victim;
      ASSERT_EQ(victim.ask(openCommand(dbDatabase::accessReadWrite)), "open");
      for (const std::string& c : k.commands) ASSERT_NE(victim.ask(c).rfind("error", 0), 0u);
      victim.child.kill(SIGKILL);
      victim.child.wait();
    }
    LockDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    EXPECT_EQ(db.getUserCount(), 1);
    db.beginTransaction(exclusive);
    EXPECT_EQ(readTestObject(db), 1);  // the killed writer's change is gone
    db.commit();
    db.close();
  }
}

// While another process stays alive, the section a killed process held is
// taken over by the next process that enters it.
TEST_F(LockProcessesTest, SectionOfAKilledProcessIsTakenOverWhileOthersLive) {
  LockDatabase db;
  openWithObject(db, 1);
  Client victim;
  ASSERT_EQ(victim.ask(openCommand(dbDatabase::accessReadWrite)), "open");
  ASSERT_EQ(victim.ask("hold-global"), "holding");
  victim.child.kill(SIGKILL);
  victim.child.wait();
  db.beginTransaction(exclusive);
  writeTestObject(db, 4);
  db.commit();
  EXPECT_EQ(readCommitted(db), 4);
  db.close();
}

// In concurrent-update mode a writer holds the writers' section for its whole
// transaction; when it is killed, the next writer takes the section over and
// does not inherit the dead writer's uncommitted changes.
TEST_F(LockProcessesTest, WritersSectionOfAKilledConcurrentWriterIsTakenOverWithoutItsChanges) {
  LockDatabase db(dbDatabase::accessConcurrentUpdate);
  openWithObject(db, 1);
  Client victim;
  ASSERT_EQ(victim.ask(openCommand(dbDatabase::accessConcurrentUpdate)), "open");
  ASSERT_EQ(victim.ask("begin 1"), "granted");
  ASSERT_EQ(victim.ask("write 5"), "written");
  victim.child.kill(SIGKILL);
  victim.child.wait();

  db.beginTransaction(exclusive);
  EXPECT_EQ(readTestObject(db), 1);
  writeTestObject(db, 6);
  db.commit();
  EXPECT_EQ(readCommitted(db), 6);
  db.close();
}

}  // namespace
