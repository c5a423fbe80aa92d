// Files left behind by failures: short or blank files (a first start that
// found too little space), a file whose transaction outgrew the object index
// when its process died, and opens that fail before another one in the same
// process. Each is opened fine or refused with a message, never crashes, and
// leaves a file that passes the integrity check.
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/fault_injection.h"
#include "engine/file_header.h"
#include "engine/mapped_file.h"
#include "engine/integrity_check.h"
#include "engine/table_record.h"
#include "tests/engine/helpers/sample_database.h"
#include "tests/support/child_process.h"
#include "tests/support/error_capture.h"
#include "tests/support/loop_mount.h"
#include "tests/support/raw_record.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<byte> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<byte>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<byte>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

nat8 fileLength(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<nat8>(st.st_size) : 0;
}

// What the open_damaged helper reports for a file: the open's outcome and,
// when it opened, what reading it back gave and what the checker finds once
// it is closed; and the helper's exit status (a crash or a hang shows there).
struct Outcome {
  std::string text, read, damage;
  int status = 0;
};

Outcome openInChild(const std::string& file) {
  ChildProcess child("open_damaged", {uniqueName("damaged"), file});
  child.readLine();  // the checker's count of the file as it was
  Outcome o;
  o.text = child.readLine();
  if (o.text == "opened") {
    o.read = child.readLine();
    child.readLine();  // the change made to it
    o.damage = child.readLine();
  }
  o.status = child.wait();
  return o;
}

class StorageFaultTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Blank files of every length, and files holding only a header, are grown to
// a new file's size before they are initialised, or refused; an initialised
// header over a short file is refused or recovered.
TEST_F(StorageFaultTest, ShortAndBlankFilesAreInitialisedOrRefused) {
  std::string soundFile = dir.file("sound.rvd");
  ASSERT_TRUE(sample::build(uniqueName("sound").c_str(), soundFile.c_str(), 50));
  std::vector<byte> sound = readFile(soundFile);
  dbFileHeader dirty;
  memcpy(&dirty, sound.data(), sizeof dirty);
  dirty.dirty = 1;
  dbFileHeader unfinished{};  // an initialisation by this engine cut short
  unfinished.majorVersion = dbMajorVersion;
  unfinished.minorVersion = dbMinorVersion;

  enum Header { zeros, unfinishedHeader, cleanHeader, dirtyHeader };
  const char* headerNames[] = {"all zero", "unfinished header", "clean header", "dirty header"};
  for (size_t length : {0, 1, 71, 72, 4095, 4096, 100000, 600000, 1048575}) {
    for (Header h : {zeros, unfinishedHeader, cleanHeader, dirtyHeader}) {
      SCOPED_TRACE(std::string(headerNames[h]) + ", " + std::to_string(length) + " bytes");
      std::vector<byte> bytes(length, 0);
      const void* header = h == unfinishedHeader ? static_cast<const void*>(&unfinished)
                           : h == cleanHeader    ? static_cast<const void*>(sound.data())
                           : h == dirtyHeader    ? static_cast<const void*>(&dirty)
                                                 : nullptr;
      if (header != nullptr && length != 0) memcpy(bytes.data(), header, std::min(length, sizeof(dbFileHeader)));
      std::string file = dir.file("short.rvd");
      writeFile(file, bytes);
      Outcome o = openInChild(file);
      ASSERT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << "status " << o.status;
      // A header cut short is not recognised as one.
      bool blank = h == zeros || length == 0 || (h == unfinishedHeader && length >= sizeof(dbFileHeader));
      if (blank) {
        // A new file: no rows, nothing for the checker.
        ASSERT_EQ(o.text + ", " + o.read + ", " + o.damage, "opened, read 0, damage 0");
        EXPECT_GE(fileLength(file), dbDatabase::dbDefaultInitFileSize);
      } else if (o.text.rfind("refused ", 0) == 0) {
        EXPECT_GT(o.text.size(), std::string("refused ").size()) << "refused without a message";
        // Recovery may have run on a dirty file before the damage showed.
        if (h != dirtyHeader) {
          EXPECT_EQ(readFile(file), bytes) << "a refused file was changed";
        }
        continue;
      } else {
        // Opened: every row read back, and the checker finds nothing.
        ASSERT_EQ(o.text, "opened");
        ASSERT_EQ(o.read.rfind("read ", 0), 0u) << o.read;
        ASSERT_EQ(o.damage, "damage 0");
      }
      std::vector<byte> after = readFile(file);
      ASSERT_GE(after.size(), sizeof(dbFileHeader));
      EXPECT_EQ(reinterpret_cast<const dbFileHeader*>(after.data())->fileSize, after.size());
      dbIntegrityReport report = dbCheckFile(file.c_str());
      EXPECT_TRUE(report.clean()) << report.summary();
      // And it works as a database: a record committed survives a reopen.
      std::string name = uniqueName("short");
      oid_t oid;
      {
        dbDatabase db;
        ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
        db.beginTransaction(dbDatabase::dbExclusiveLock);
        oid = newRawRecord(db, 1000);
        db.commit();
        db.close();
      }
      dbDatabase db;
      ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
      db.beginTransaction(dbDatabase::dbSharedLock);
      EXPECT_EQ(reinterpret_cast<const dbRecord*>(db.getRow(oid))->size, 1000u);
      db.commit();
      db.close();
    }
  }
}

// A first start on a disk without room for a new file fails and leaves no
// file behind that a later start would take for a database; a start once
// there is room makes the database.
TEST_F(StorageFaultTest, FirstStartWithoutSpaceThenWithSpace) {
  LoopMount disk("ext4", 16);
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason;
  ASSERT_TRUE(disk.fillLeaving(300 * 1024)) << disk.freeBytes();
  ASSERT_GT(disk.freeBytes(), 0u);
  std::string file = disk.file("first.rvd");
  std::string name = uniqueName("first");
  {
    RecordingDatabase db;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(db.open(name.c_str(), file.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(db.lastMessage(), "Failed to create database file");
  }
  EXPECT_EQ(fileLength(file), 0u) << "the failed start left part of a file";
  // A blank file left shorter than a new file by an earlier start.
  writeFile(file, std::vector<byte>(110592, 0));
  {
    RecordingDatabase db;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(db.open(name.c_str(), file.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(db.lastMessage(), "Failed to create database file");
  }
  EXPECT_EQ(fileLength(file), 110592u);
  disk.freeFiller();
  {
    dbDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    newRawRecord(db, 5000);
    db.commit();
    EXPECT_EQ(db.getHeader()->fileSize, fileLength(file));
    db.close();
  }
  dbIntegrityReport report = dbCheckFile(file.c_str());
  EXPECT_TRUE(report.clean()) << report.summary();
}

// A process that dies in a transaction that outgrew the object index leaves
// the working root larger than the committed root's shadow fields: the next
// open recovers the last commit. The file as the process left it is the
// file's contents while the transaction runs (the mapping is shared).
TEST_F(StorageFaultTest, DeathInATransactionThatOutgrewTheIndexIsRecovered) {
  std::string file = dir.file("grown.rvd");
  std::string left = dir.file("left.rvd");
  std::string name = uniqueName("grown");
  std::vector<oid_t> committed;
  {
    dbDatabase db(dbDatabase::accessReadWrite, 0, dbDatabase::dbDefaultExtensionQuantum, dbFirstUserId);
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    for (int i = 0; i < 100; i++) committed.push_back(newRawRecord(db, 32));
    db.commit();
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    nat4 before = db.getHeader()->root[1 - db.getHeader()->currentRoot].indexSize;
    for (int i = 0; i < 20000; i++) newRawRecord(db, 32);
    const dbFileHeader* h = db.getHeader();
    const dbFileHeader::Root& working = h->root[1 - h->currentRoot];
    ASSERT_GT(working.indexSize, before);
    ASSERT_GT(working.indexSize, h->root[h->currentRoot].shadowIndexSize);
    writeFile(left, readFile(file));
    db.rollback();
    db.close();
  }
  dbIntegrityReport asLeft = dbCheckFile(left.c_str());
  EXPECT_TRUE(asLeft.clean()) << asLeft.summary();
  dbDatabase db;
  ASSERT_TRUE(db.open(uniqueName("left").c_str(), left.c_str()));
  db.beginTransaction(dbDatabase::dbSharedLock);
  EXPECT_EQ(db.getHeader()->root[db.getHeader()->currentRoot].indexUsed, committed.back() + 1);
  for (oid_t oid : committed) EXPECT_EQ(reinterpret_cast<const dbRecord*>(db.getRow(oid))->size, 32u);
  db.commit();
  db.close();
  dbIntegrityReport report = dbCheckFile(left.c_str());
  EXPECT_TRUE(report.clean()) << report.summary();
}

// The fault point of the flush fails the flush it is armed for, once, with
// the error a disk gives; the tests of failed commits build on it.
TEST_F(StorageFaultTest, ArmedFlushFailsOnceWithAnIoError) {
  dbMappedFile file;
  ASSERT_EQ(file.open(dir.file("flush.rvd").c_str(), "flush.1", false, dbPageSize), 0);
  dbArmFaultFailure("file.flush", 2);
  EXPECT_EQ(file.flush(), 0);
  EXPECT_EQ(file.flush(), EIO);
  EXPECT_EQ(file.flush(), 0);
  dbArmFaultFailure("file.flush", 0);
  file.close();
}

// A clean file whose working root uses fewer identifiers than the committed
// one is refused: its first commit copied the index with a negative length.
TEST_F(StorageFaultTest, WorkingRootBehindTheCommittedOneIsRefused) {
  std::string file = dir.file("behind.rvd");
  std::string name = uniqueName("behind");
  {
    dbDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    for (int i = 0; i < 2000; i++) newRawRecord(db, 32);
    db.commit();
    db.close();
  }
  std::vector<byte> bytes = readFile(file);
  dbFileHeader* h = reinterpret_cast<dbFileHeader*>(bytes.data());
  h->root[1 - h->currentRoot].indexUsed = h->root[h->currentRoot].indexUsed - 1500;
  writeFile(file, bytes);
  RecordingDatabase db;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(db.open(name.c_str(), file.c_str()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(db.lastMessage(), "Database file was corrupted: invalid object index");
}

// An open that fails, wherever it fails, leaves the process as it was: the
// same handle and a new one open a sound file next, under the same name.
TEST_F(StorageFaultTest, FailedOpenLeavesNothingBehind) {
  std::string soundFile = dir.file("sound.rvd");
  std::string name = uniqueName("reopen");
  ASSERT_TRUE(sample::build(name.c_str(), soundFile.c_str(), 100));
  std::vector<byte> sound = readFile(soundFile);
  const dbFileHeader* h = reinterpret_cast<const dbFileHeader*>(sound.data());
  const oid_t* index = reinterpret_cast<const oid_t*>(sound.data() + h->root[h->currentRoot].indexOffset);
  struct Damage {
    const char* what;
    size_t offset;
    nat4 value;
  };
  const Damage damages[] = {
      {"at the header", offsetof(dbFileHeader, currentRoot), 7},
      // The open reads the working array, a copy of the committed one in a clean file.
      {"at the object index", h->root[1 - h->currentRoot].indexOffset + 4 * dbMetaTableId, 0x7FFFFFF0},
      {"at the schema", index[dbMetaTableId] + 40, 0x10000000},  // dbTable::firstRow of the metatable
  };
  dbTableDescriptor* table = sample::declareItem();
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<byte> bad = sound;
    memcpy(bad.data() + d.offset, &d.value, 4);
    std::string badFile = dir.file("bad.rvd");
    writeFile(badFile, bad);
    RecordingDatabase db;
    testing::internal::CaptureStderr();
    bool opened = false;
    try {
      opened = db.open(name.c_str(), badFile.c_str());
    } catch (const dbException&) {
    }
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(opened);
    EXPECT_FALSE(db.errors.empty());
    for (dbDatabase* next : {static_cast<dbDatabase*>(&db), static_cast<dbDatabase*>(new dbDatabase)}) {
      ASSERT_TRUE(next->open(name.c_str(), soundFile.c_str()));
      next->beginTransaction(dbDatabase::dbSharedLock);
      EXPECT_NE(table->tableId, 0u);
      next->commit();
      next->close();
      if (next != &db) delete next;
    }
  }
  delete table;
}

}  // namespace
