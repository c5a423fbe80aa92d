// Who shares the database's shared state: every opener of one file, and no
// opener of another file of the same database name; and the threads of one
// process sharing one handle, granted together after another process grew
// the file or hammering it with readers, writers and parallel scans.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/query/cursor.h"
#include "engine/describe.h"
#include "engine/table_record.h"
#include "tests/engine/lock_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

struct Tally {
  int4 key;
  int4 check;
  TYPE_DESCRIPTOR((FIELD(key), FIELD(check)));
};

}  // namespace

REGISTER(Tally);

namespace {

constexpr dbDatabase::dbLockType shared = dbDatabase::dbSharedLock;
constexpr dbDatabase::dbLockType exclusive = dbDatabase::dbExclusiveLock;

std::string answer(ChildProcess& child, const std::string& command) {
  child.writeLine(command);
  std::string line;
  return child.readLineWithin(10000, line) ? line : "no answer to '" + command + "' within 10 s";
}

std::string openCommand(const std::string& name, const std::string& file) { return "open " + name + " " + file + " 1 - 0"; }

TEST(LockSharingTest, OpenersOfOneFileShareAndOpenersOfAnotherFileOfTheSameNameDoNot) {
  TempDir one, other;
  std::string name = uniqueName("sharing");
  ChildProcess a("lock_client", {}), b("lock_client", {}), c("lock_client", {});
  ASSERT_EQ(answer(a, openCommand(name, one.file("s.rvd"))), "open");
  ASSERT_EQ(answer(b, openCommand(name, other.file("s.rvd"))), "open");
  EXPECT_EQ(answer(a, "users"), "users 1");
  EXPECT_EQ(answer(b, "users"), "users 1");
  // Each works, and neither waits for the other's lock.
  for (ChildProcess* p : {&a, &b}) {
    ASSERT_EQ(answer(*p, "begin 1"), "granted");
    ASSERT_EQ(answer(*p, "create"), "created " + std::to_string(testObject));
  }
  ASSERT_EQ(answer(a, "commit"), "done");
  ASSERT_EQ(answer(b, "commit"), "done");
  // The same file under another path is the same file.
  ASSERT_EQ(answer(c, openCommand(name, one.path() + "/./s.rvd")), "open");
  EXPECT_EQ(answer(a, "users"), "users 2");
  EXPECT_EQ(answer(c, "users"), "users 2");
  EXPECT_EQ(answer(b, "users"), "users 1");
  for (ChildProcess* p : {&a, &b, &c}) EXPECT_EQ(answer(*p, "close"), "closed");
}

// Two reader threads wait behind a writer of another process that grows the
// file; granted together, both follow the new mapping. Repeated, because the
// two remaps collided only now and then.
TEST(LockSharingTest, ThreadsGrantedTogetherAfterAnotherProcessGrewTheFileBothRead) {
  TempDir dir;
  std::string name = uniqueName("sharing");
  std::string file = dir.file("g.rvd");
  LockDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  // Tally of this program is stored first: the object is not the test object.
  db.beginTransaction(exclusive);
  oid_t object = createTestObject(db);
  int4 five = 5;
  memcpy(db.put(object), &five, sizeof five);
  db.commit();
  ChildProcess grower("lock_client", {});
  ASSERT_EQ(answer(grower, openCommand(name, file)), "open");
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(answer(grower, "begin 1"), "granted");
    std::atomic<int> reads{0};
    {
      DbThread first(db), second(db);
      auto read = [&] {
        db.beginTransaction(shared);
        int4 v;
        memcpy(&v, db.get(object), sizeof v);
        if (v == 5) reads += 1;
        db.commit();
      };
      std::future<void> a = first.run(read), b = second.run(read);
      ASSERT_TRUE(eventually([&] { return db.counters().waitingReaders == 2; }));
      ASSERT_EQ(answer(grower, "grow " + std::to_string(8 << 20)), "grown");
      ASSERT_EQ(answer(grower, "rollback"), "done");
      a.get();
      b.get();
    }
    EXPECT_EQ(reads, 2);
  }
  EXPECT_EQ(answer(grower, "close"), "closed");
  db.close();
}

// Reader and writer threads and parallel scans on one handle, for a bounded
// time: every read sees a committed state (row counts only grow, every row
// whole), and at the end the table holds exactly what the writers committed.
// Run under ThreadSanitizer too.
TEST(LockSharingTest, ReadersWritersAndParallelScansShareOneHandle) {
  TempDir dir;
  std::string name = uniqueName("sharing");
  LockDatabase db(dbDatabase::accessReadWrite, 0, dbDatabase::dbDefaultExtensionQuantum,
                  dbDatabase::dbDefaultInitIndexSize, 2);
  ASSERT_TRUE(db.open(name.c_str(), dir.file("t.rvd").c_str()));
  constexpr int initialRows = 1500;  // enough for the select to scan in parallel
  for (int4 i = 0; i < initialRows; i++) insert(Tally{i, -i});
  db.commit();
  // A row is whole when its check is the negated key.
  auto countRows = [&] {
    dbCursor<Tally> cursor;
    int n = cursor.select("key >= 0");
    bool whole = true;
    for (int i = 0; i < n; i++, cursor.next()) whole = whole && cursor->check == -cursor->key;
    db.commit();
    return whole ? n : -1;
  };

  std::atomic<int> inserted{0};
  std::atomic<bool> failed{false};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto writer = [&](int4 id) {
    db.attach();
    for (int4 i = 0; std::chrono::steady_clock::now() < deadline; i++) {
      db.beginTransaction(exclusive);
      int4 key = initialRows + id * 1000000 + i;
      insert(Tally{key, -key});
      db.commit();
      inserted += 1;
    }
    db.detach();
  };
  auto reader = [&] {
    db.attach();
    int last = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      db.beginTransaction(shared);
      int n = countRows();
      if (n < last) failed = true;
      last = n;
    }
    db.detach();
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer, 1);
  threads.emplace_back(writer, 2);
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed) << "a reader saw rows go missing or a row half written";
  EXPECT_GT(inserted, 0);
  db.beginTransaction(shared);
  EXPECT_EQ(countRows(), initialRows + inserted);
  LockCounters n = db.counters();
  EXPECT_EQ(n.readers + n.writers + n.waitingReaders + n.waitingWriters + n.upgradeWaiting, 0);
  db.close();
}

}  // namespace
