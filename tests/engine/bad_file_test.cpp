// Opening a truncated, zero-filled, bit-flipped or random file never crashes
// or hangs: it is refused with a message, or opens; what opens reads back
// whole, or the read that meets the damage reports it, naming the object; a
// change is refused where the space is damaged and never spreads damage; and
// the integrity checker survives the same files. Each file is tried in a
// child process, so that a crash shows in its status.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file_header.h"
#include "engine/integrity_check.h"
#include "engine/table_record.h"
#include "tests/engine/helpers/sample_database.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

// The rows of the sound file: of the 300 written, 43 are removed again.
constexpr int kSoundRows = 257;

struct Mutation {
  std::string what;
  std::vector<byte> bytes;
  bool blank = false;  // no database in it: an open makes a new one
};

// What the open_damaged helper said about one damaged file, and how it ended.
struct Outcome {
  const Mutation* mutation;
  std::string checked, outcome, read, write, damage;
  int status;
  bool exitedCleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The kinds of damage a "checked" or "damage" line names, after its count.
std::set<int> kindsIn(const std::string& line) {
  std::istringstream words(line.substr(line.find(' ') + 1));
  std::set<int> kinds;
  int count;
  words >> count;
  for (int kind; words >> kind;) kinds.insert(kind);
  return kinds;
}

class BadFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<byte> sound;
  std::mt19937 rng{20261211};

  void SetUp() override {
    std::string file = dir.file("sound.rvd");
    ASSERT_TRUE(sample::build(uniqueName("sound").c_str(), file.c_str(), 300));
    std::ifstream in(file, std::ios::binary);
    sound.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_GT(sound.size(), 65536u);
  }

  nat8 below(nat8 n) { return std::uniform_int_distribution<nat8>(0, n - 1)(rng); }

  // Flips count random bits within [from, to).
  Mutation flips(const std::string& where, nat8 from, nat8 to, int count) {
    Mutation m{std::to_string(count) + " bits flipped in " + where, sound};
    for (int i = 0; i < count; i++) m.bytes[from + below(to - from)] ^= byte(1u << below(8));
    return m;
  }

  std::vector<Mutation> mutations() {
    std::vector<Mutation> all;
    for (size_t size : {size_t(0), size_t(1), size_t(71), size_t(72), size_t(4095), size_t(4096), size_t(8192),
                        sound.size() / 2, sound.size() - 1}) {
      // A prefix that holds only zeros is as blank as an empty file.
      bool zeros = std::all_of(sound.begin(), sound.begin() + size, [](byte b) { return b == 0; });
      all.push_back({"truncated to " + std::to_string(size), {sound.begin(), sound.begin() + size}, zeros});
    }
    all.push_back({"zero-filled", std::vector<byte>(sound.size(), 0), true});
    for (int i = 0; i < 4; i++) {
      Mutation m{"a zeroed page", sound};
      std::fill_n(m.bytes.begin() + below(sound.size() / dbPageSize) * dbPageSize, dbPageSize, 0);
      all.push_back(m);
    }
    const dbFileHeader* h = reinterpret_cast<const dbFileHeader*>(sound.data());
    const dbFileHeader::Root& root = h->root[h->currentRoot];
    nat8 entries = root.indexOffset, entriesEnd = entries + nat8(root.indexUsed) * 4;
    nat8 objects = nat8(root.indexOffset > root.shadowIndexOffset ? root.indexOffset : root.shadowIndexOffset) + nat8(root.indexSize) * 4;
    nat8 objectsEnd = sound.size();
    while (objectsEnd > objects && sound[objectsEnd - 1] == 0) objectsEnd--;
    for (int i = 0; i < 15; i++) all.push_back(flips("the header", 0, sizeof(dbFileHeader), 1 + i % 4));
    for (int i = 0; i < 30; i++) all.push_back(flips("the object index", entries, entriesEnd, 1 + i % 8));
    for (int i = 0; i < 30; i++) all.push_back(flips("the objects", objects, objectsEnd, 1 + i % 16));
    for (int i = 0; i < 10; i++) {
      Mutation m{"random bytes", std::vector<byte>(1 + below(200000))};
      for (byte& b : m.bytes) b = byte(below(256));
      all.push_back(m);
    }
    for (int i = 0; i < 5; i++) {
      Mutation m{"random bytes behind the header", sound};
      for (size_t k = sizeof(dbFileHeader); k < m.bytes.size(); k++) m.bytes[k] = byte(below(256));
      all.push_back(m);
    }
    return all;
  }

  // Writes image to file and opens it in an open_damaged child.
  Outcome openInChild(const std::string& name, const std::string& file, const std::vector<byte>& image) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ChildProcess child("open_damaged", {name, file});
    Outcome o{nullptr, child.readLine(), child.readLine(), {}, {}, {}, 0};
    if (o.outcome == "opened") {
      o.read = child.readLine();
      o.write = child.readLine();
      o.damage = child.readLine();
    }
    o.status = child.wait();
    return o;
  }

  // Tries every mutation in a child, one after another.
  std::vector<Outcome> openEach(const std::vector<Mutation>& all) {
    std::vector<Outcome> outcomes;
    std::string name = uniqueName("bad");
    std::string file = dir.file("bad.rvd");
    for (const Mutation& m : all) {
      Outcome o = openInChild(name, file, m.bytes);
      o.mutation = &m;
      EXPECT_TRUE(o.exitedCleanly()) << "status " << o.status << " after " << m.what;
      outcomes.push_back(o);
    }
    return outcomes;
  }
};

TEST_F(BadFileTest, DamagedFilesAreRefusedOrOpenWithoutACrash) {
  int refused = 0, opened = 0;
  std::vector<Mutation> all = mutations();
  for (const Outcome& o : openEach(all)) {
    SCOPED_TRACE(o.mutation->what);
    EXPECT_EQ(o.checked.rfind("checked ", 0), 0u);
    if (o.outcome.rfind("refused ", 0) == 0) {
      EXPECT_GT(o.outcome.size(), std::string("refused ").size()) << "refused without a message";
      refused++;
    } else {
      EXPECT_EQ(o.outcome, "opened");  // nothing escapes an open
      opened++;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(opened, 0);
}

// A damaged file that the open accepts (a file closed cleanly opens without
// a look at its objects) reads back whole, or the read that meets the
// damage reports it as such, naming the object it met. A change is refused
// when the space of the objects is damaged, since the allocator would hand
// out what the damage says is free; otherwise it goes through or is refused
// where it meets damage. Either way the file holds no kind of damage it did
// not hold before, and a sound file reads back whole and takes the change.
TEST_F(BadFileTest, WhatOpensIsReadOrReportedWhereTheDamageIsMet) {
  std::vector<Mutation> all = mutations();
  int opened = 0, readWhole = 0, reported = 0, refusedChanges = 0;
  auto isReport = [](const std::string& line, const char* what) {
    return line.rfind(std::string(what) + " " + std::to_string(DatabaseCorrupted) + " Database file was corrupted: ", 0) == 0;
  };
  for (const Outcome& o : openEach(all)) {
    if (o.outcome != "opened") continue;
    SCOPED_TRACE(o.mutation->what);
    opened++;
    std::set<int> before = kindsIn(o.checked), after = kindsIn(o.damage);
    int rows = o.mutation->blank ? 0 : kSoundRows;
    if (o.read == "read " + std::to_string(rows)) {
      readWhole++;
    } else {
      EXPECT_TRUE(isReport(o.read, "read-failed")) << o.read;
      EXPECT_FALSE(before.empty()) << "a sound file did not read back: " << o.read;
      reported++;
    }
    bool spaceSound = o.mutation->blank || dbCheckSpace(o.mutation->bytes.data(), o.mutation->bytes.size()).clean();
    if (o.write != "wrote") {
      EXPECT_TRUE(isReport(o.write, "write-failed")) << o.write;
      EXPECT_FALSE(before.empty()) << "a sound file refused a change: " << o.write;
      refusedChanges++;
    } else {
      EXPECT_TRUE(spaceSound) << "a change went through where the space is damaged";
    }
    ASSERT_EQ(o.damage.rfind("damage ", 0), 0u) << o.damage;
    for (int kind : after) EXPECT_TRUE(before.count(kind)) << "new damage of kind " << kind << ": " << o.damage;
    if (getenv("DUMPBAD") && !HasFailure()) {} else if (getenv("DUMPBAD")) { std::ofstream("/tmp/bad.rvd", std::ios::binary).write((const char*)o.mutation->bytes.data(), o.mutation->bytes.size()); printf("%s | %s | %s | %s\n", o.checked.c_str(), o.read.c_str(), o.write.c_str(), o.damage.c_str()); return; }
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(readWhole, 0);
  RecordProperty("reported", reported);
  RecordProperty("refusedChanges", refusedChanges);
}

// A table record whose texts lie outside it is refused before the schema
// is matched against it (the matching used to read the texts wherever they
// pointed).
TEST_F(BadFileTest, TableRecordWithTextsOutsideIsRefused) {
  const dbFileHeader* h = reinterpret_cast<const dbFileHeader*>(sound.data());
  const oid_t* index = reinterpret_cast<const oid_t*>(sound.data() + h->root[h->currentRoot].indexOffset);
  std::vector<byte> damaged = sound;
  byte* meta = damaged.data() + index[dbMetaTableId];
  byte* item = damaged.data() + index[reinterpret_cast<dbTable*>(meta)->firstRow];
  std::string file = dir.file("texts.rvd");
  for (const char* part : {"table name", "field name"}) {
    SCOPED_TRACE(part);
    std::vector<byte> copy = damaged;
    nat4& offs = part[0] == 't' ? reinterpret_cast<dbTable*>(copy.data() + (item - damaged.data()))->name.offs
                                : dbFieldsOf(copy.data() + (item - damaged.data()))->name.offs;
    offs = 1u << 30;
    Outcome o = openInChild(uniqueName("texts"), file, copy);
    ASSERT_TRUE(o.exitedCleanly()) << "status " << o.status;
    EXPECT_NE(o.checked, "checked 0");
    EXPECT_EQ(o.outcome.rfind("refused Database file was corrupted: table record ", 0), 0u) << o.outcome;
    EXPECT_NE(o.outcome.find("outside the record"), std::string::npos) << o.outcome;
  }
}

// The entry of the field called name in a table record that has one.
dbField* fieldOf(byte* table, const char* name) {
  dbField* f = dbFieldsOf(table);
  while (strcmp(f->getName(), name) != 0) f++;
  return f;
}

// A table record that differs from the declaration makes the open convert
// the rows; a row that does not fit the layout the table record gives it is
// refused instead of read outside the record.
TEST_F(BadFileTest, RowsOutsideTheirStoredLayoutAreRefusedAtConversion) {
  struct Case {
    const char* what;
    void (*damage)(byte* image, byte* table, const oid_t* index);
  };
  const Case cases[] = {
      {"a slot far outside every record",
       [](byte*, byte* table, const oid_t*) { fieldOf(table, "plain")->offset = 1u << 20; }},
      {"a text outside its record",
       [](byte* image, byte* table, const oid_t* index) {
         fieldOf(table, "plain")->type = tpInt2;  // a conversion the declaration allows
         byte* row = image + index[dbTableOf(table)->firstRow];
         nat4 outside = 1u << 30;
         memcpy(row + fieldOf(table, "name")->offset + 4, &outside, 4);
       }},
  };
  const dbFileHeader* h = reinterpret_cast<const dbFileHeader*>(sound.data());
  std::string file = dir.file("rows.rvd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<byte> copy = sound;
    const oid_t* index = reinterpret_cast<const oid_t*>(copy.data() + h->root[h->currentRoot].indexOffset);
    byte* table = copy.data() + index[dbTableOf(copy.data() + index[dbMetaTableId])->firstRow];
    c.damage(copy.data(), table, index);
    Outcome o = openInChild(uniqueName("rows"), file, copy);
    ASSERT_TRUE(o.exitedCleanly()) << "status " << o.status;
    EXPECT_EQ(o.outcome, "refused Database file was corrupted: invalid record");
  }
}

// A committed entry pointing outside the file is refused before anything
// reads there when the open must change the file: the table needs
// converting (whose commit frees the committed versions of the rows it
// rewrote, taking their sizes from where the committed index puts them), so
// the space is checked first.
TEST_F(BadFileTest, CommittedEntryOutsideTheFileIsRefusedAtOpen) {
  const dbFileHeader* h = reinterpret_cast<const dbFileHeader*>(sound.data());
  std::vector<byte> copy = sound;
  oid_t* committed = reinterpret_cast<oid_t*>(copy.data() + h->root[h->currentRoot].indexOffset);
  oid_t* working = reinterpret_cast<oid_t*>(copy.data() + h->root[1 - h->currentRoot].indexOffset);
  byte* table = copy.data() + committed[dbTableOf(copy.data() + committed[dbMetaTableId])->firstRow];
  fieldOf(table, "plain")->type = tpInt2;  // a conversion the declaration allows
  oid_t row = dbTableOf(table)->firstRow;
  committed[row] = working[row] = 0x7FFFFFF0;  // in a clean file the roots' arrays agree
  Outcome o = openInChild(uniqueName("committed"), dir.file("committed.rvd"), copy);
  ASSERT_TRUE(o.exitedCleanly()) << "status " << o.status;
  EXPECT_EQ(o.outcome, "refused object " + std::to_string(row) + " at 2147483632 of 0 bytes lies outside the file");
}

// A database whose initialised flag was cleared is damaged, not a file whose
// first start was cut short: it is refused and left as it is, never made new.
TEST_F(BadFileTest, ClearedInitialisedFlagIsRefusedNotMadeNew) {
  std::vector<byte> copy = sound;
  reinterpret_cast<dbFileHeader*>(copy.data())->initialized = 0;
  std::string file = dir.file("flag.rvd");
  Outcome o = openInChild(uniqueName("flag"), file, copy);
  ASSERT_TRUE(o.exitedCleanly()) << "status " << o.status;
  EXPECT_EQ(o.outcome, "refused Database file was corrupted: not a database file");
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(std::vector<byte>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == copy);
}

// A refused open of the only user leaves no monitor block behind, so that
// refused names do not pile up in shared memory.
TEST_F(BadFileTest, RefusedOpenLeavesNoMonitorBlock) {
  std::string file = dir.file("short.rvd");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(sound.data()), 100);
  std::string name = uniqueName("refused");
  dbDatabase db;
  EXPECT_FALSE(db.open(name.c_str(), file.c_str()));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name + ".dm"));
}

}  // namespace
