// The integrity checker finds a sound database clean and reports each kind
// of damage made to a copy of its file.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "engine/file_header.h"
#include "engine/hash_table.h"
#include "engine/integrity_check.h"
#include "engine/table_record.h"
#include "engine/ttree.h"
#include "tests/engine/helpers/sample_database.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRows = 400;
constexpr int kRowsLeft = kRows - 57;  // every seventh removed

// A file image read through its committed root.
struct Image {
  // The whole file as read from disk; each test damages its own copy and checks it in memory.
  std::vector<byte> bytes;

  // The header sits at offset 0, and the committed root is the one currentRoot selects of the two.
  dbFileHeader& header() { return *reinterpret_cast<dbFileHeader*>(bytes.data()); }
  dbFileHeader::Root& root() { return header().root[header().currentRoot]; }
  // An index entry is a nat4 in the committed root's index array at indexOffset, and holds the
  // object's file offset with flag bits in its low bits.
  nat4& entry(oid_t oid) { return reinterpret_cast<nat4*>(bytes.data() + root().indexOffset)[oid]; }
  // Masking off dbFlagsMask turns an entry into the object's byte offset in the image.
  byte* at(oid_t oid) { return bytes.data() + (entry(oid) & ~dbFlagsMask); }
  template <typename T>
  T& as(oid_t oid) {
    return *reinterpret_cast<T*>(at(oid));
  }
  // The first row of the metatable is the item table, the one user table of the sample database.
  oid_t itemTable() { return as<dbTable>(dbMetaTableId).firstRow; }
  dbField& field(const char* name) {
    dbField* f = dbFieldsOf(at(itemTable()));
    while (strcmp(f->getName(), name) != 0) f++;
    return *f;
  }
  dbTtreeNode& treeRoot(const char* name) { return as<dbTtreeNode>(as<dbTtreeHeader>(field(name).tTree).root); }
  // Buckets are stored in pages of dbHandlesPerPage handles, so bucket dbHandlesPerPage + 3 is
  // slot 3 of page h.page + 1. A reference is returned so that damages can relink the chain in
  // place.
  oid_t& bucket(const dbHashTableHeader& h, nat4 b) {
    return reinterpret_cast<oid_t*>(at(h.page + b / dbHandlesPerPage))[b % dbHandlesPerPage];
  }
  // Quantum q's bit in the bitmaps.
  byte& bitmapByte(nat8 q) { return at(static_cast<oid_t>(dbBitmapId + q / dbQuantaPerBitmapPage))[q % dbQuantaPerBitmapPage / 8]; }
  // A node of the T-tree on the field that has room for another item.
  dbTtreeNode& nodeWithRoom(const char* name) {
    std::vector<oid_t> nodes{as<dbTtreeHeader>(field(name).tTree).root};
    // Searches depth first: a full node is popped and its children are pushed, until the last node
    // on the stack has a free item slot.
    while (as<dbTtreeNode>(nodes.back()).nItems == dbTtreeNode::maxItems) {
      dbTtreeNode& n = as<dbTtreeNode>(nodes.back());
      nodes.pop_back();
      for (oid_t child : {n.left, n.right}) {
        if (child != 0) nodes.push_back(child);
      }
    }
    return as<dbTtreeNode>(nodes.back());
  }
  // The first item of the first bucket that has one, in the hash on the field.
  oid_t& firstChain(const char* name) {
    dbHashTableHeader& h = as<dbHashTableHeader>(field(name).hashTable);
    nat4 b = 0;
    while (bucket(h, b) == 0) b++;
    return bucket(h, b);
  }
  // A second hash item for an item's record, at the head of its bucket: in
  // the file's last quantum, which is never used here, under a new identifier.
  void addItemLike(oid_t& head, oid_t item) {
    // The last quantum is marked allocated, so the added item's space is not reported as unmarked.
    nat8 q = bytes.size() / dbAllocationQuantum - 1;
    bitmapByte(q) |= byte(1u << (q % 8));
    oid_t added = root().indexUsed++;
    // The identifier is taken from the committed root, and the count is copied to the working root
    // so that both roots keep the same indexUsed.
    header().root[1 - header().currentRoot].indexUsed = root().indexUsed;
    entry(added) = static_cast<nat4>(q * dbAllocationQuantum) + dbHashTableItemMarker;
    // The copy keeps the record and hash of the given item and chains to the old head, so its
    // record then occurs twice in the hash.
    as<dbHashTableItem>(added) = {head, as<dbHashTableItem>(item).record, as<dbHashTableItem>(item).hash};
    head = added;
  }
};

// The sound file is built once for the whole suite and read into sound; dbCheckFile checks the
// file, and check checks a damaged image.
class IntegrityCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    file = dir->file("sound.rvd");
    ASSERT_TRUE(sample::build(uniqueName("check").c_str(), file.c_str(), kRows));
    std::ifstream in(file, std::ios::binary);
    sound.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void TearDownTestSuite() { delete dir; }

  static dbIntegrityReport check(Image& image) { return dbCheckImage(image.bytes.data(), image.bytes.size()); }

  static TempDir* dir;
  static std::string file;
  static Image sound;
};
TempDir* IntegrityCheckTest::dir = nullptr;
std::string IntegrityCheckTest::file;
Image IntegrityCheckTest::sound;

TEST_F(IntegrityCheckTest, SoundDatabaseChecksClean) {
  dbIntegrityReport report = dbCheckFile(file.c_str());
  EXPECT_TRUE(report.clean()) << report.summary();
  EXPECT_EQ(report.leakedBytes, 0u);
  EXPECT_EQ(report.tables, 1u);
  EXPECT_EQ(report.rows, nat8(kRowsLeft));
  // Objects outnumber rows because tables, index nodes and hash items are objects too.
  EXPECT_GT(report.objects, nat4(kRowsLeft));
}

TEST_F(IntegrityCheckTest, UnreadableOrTinyFilesAreHeaderDamage) {
  EXPECT_TRUE(dbCheckFile(dir->file("missing.rvd").c_str()).has(dbDamage::header));
  // A directory path counts as an unreadable file.
  EXPECT_TRUE(dbCheckFile(dir->path().c_str()).has(dbDamage::header));
  std::vector<byte> tiny(100, 0);
  EXPECT_TRUE(dbCheckImage(tiny.data(), tiny.size()).has(dbDamage::header));
}

struct Damage {
  const char* what;
  dbDamage kind;
  std::function<void(Image&)> apply;
  // An empty string is found at position 0, so it asks for nothing besides the kind.
  const char* names = "";  // what the report must say besides, "" when nothing
};

const Damage kDamages[] = {
    {"an entry off the 16-byte grid", dbDamage::entry, [](Image& m) { m.entry(m.as<dbTable>(m.itemTable()).firstRow) += 8; }},
    {"a working root naming another array as its shadow", dbDamage::header,
     [](Image& m) { m.header().root[1 - m.header().currentRoot].shadowIndexSize += 2048; },
     "as its shadow"},
    {"an entry that differs between the roots", dbDamage::entry,
     [](Image& m) {
       // The working root is the one currentRoot does not select.
       const dbFileHeader::Root& working = m.header().root[1 - m.header().currentRoot];
       // Adding 16 keeps the entry on the grid, so only the disagreement between the roots is
       // damage.
       reinterpret_cast<nat4*>(m.bytes.data() + working.indexOffset)[m.as<dbTable>(m.itemTable()).firstRow] += 16;
     },
     "another entry in the working root"},
    {"an entry past the end of the file", dbDamage::entry,
     [](Image& m) { m.entry(m.as<dbTable>(m.itemTable()).lastRow) = static_cast<nat4>(m.bytes.size()); }},
    {"an object overlapping another", dbDamage::overlap,
     [](Image& m) {
       oid_t first = m.as<dbTable>(m.itemTable()).firstRow;
       // The second row's entry is pointed at the first row's space.
       m.entry(m.as<dbRecord>(first).next) = m.entry(first);
     }},
    {"leaked bits", dbDamage::leaked,
     [](Image& m) {
       nat8 q = m.bytes.size() / dbAllocationQuantum - 1;  // the file's last quantum is never used here
       m.bitmapByte(q) |= byte(1u << (q % 8));
     }},
    {"an object's space marked free", dbDamage::unmarked,
     [](Image& m) {
       // This is the first quantum of the item table's record.
       nat8 q = (m.entry(m.itemTable()) & ~dbFlagsMask) / dbAllocationQuantum;
       m.bitmapByte(q) &= byte(~(1u << (q % 8)));
     }},
    {"a broken prev link", dbDamage::rowList,
     [](Image& m) { m.as<dbRecord>(m.as<dbRecord>(m.as<dbTable>(m.itemTable()).firstRow).next).prev = 0; }},
    {"a row list in a cycle", dbDamage::rowList,
     [](Image& m) {
       dbTable& t = m.as<dbTable>(m.itemTable());
       // Linking the last row back to the first makes a walk along next never end.
       m.as<dbRecord>(t.lastRow).next = t.firstRow;
     }},
    {"a wrong nRows", dbDamage::rowList, [](Image& m) { m.as<dbTable>(m.itemTable()).nRows += 1; }},
    {"a table name outside its record", dbDamage::table, [](Image& m) { m.as<dbTable>(m.itemTable()).name.offs = 1u << 20; }},
    {"a T-tree out of order", dbDamage::ttree,
     [](Image& m) {
       dbTtreeNode& node = m.treeRoot("n");
       // The first and last items of the root node of n are swapped.
       std::swap(node.item[0], node.item[node.nItems - 1]);
     }},
    {"a row missing from a T-tree", dbDamage::ttree, [](Image& m) { m.treeRoot("name").nItems -= 1; }},
    {"a row a T-tree holds twice", dbDamage::ttree,
     [](Image& m) {
       dbTtreeNode& node = m.nodeWithRoom("n");
       // The last item is copied into the node's free slot, so that row is listed twice.
       node.item[node.nItems] = node.item[node.nItems - 1];
       node.nItems += 1;
     },
     "occurs 2 times"},
    {"a T-tree holding what is no row of its table", dbDamage::ttree,
     [](Image& m) { m.treeRoot("name").item[0] = m.itemTable(); },
     "not a row of the table"},
    {"T-tree subtrees on the wrong sides", dbDamage::ttree,
     [](Image& m) {
       dbTtreeNode& root = m.treeRoot("n");
       std::swap(root.left, root.right);
       // Negating the balance keeps it consistent with the swapped heights, so only the key order
       // of the subtrees is wrong.
       root.balance = static_cast<int1>(-root.balance);
     },
     "subtree"},
    {"an unbalanced T-tree", dbDamage::ttree, [](Image& m) { m.treeRoot("n").balance = 2; }},
    {"a hash item in the wrong bucket", dbDamage::hash,
     [](Image& m) {
       dbHashTableHeader& h = m.as<dbHashTableHeader>(m.field("w").hashTable);
       nat4 b = 0;
       while (m.bucket(h, b) == 0) b++;
       oid_t item = m.bucket(h, b);
       m.bucket(h, b) = m.as<dbHashTableItem>(item).next;
       // The item leaves bucket b for the head of bucket b + 1, while its hash still selects b.
       m.as<dbHashTableItem>(item).next = m.bucket(h, b + 1);
       m.bucket(h, b + 1) = item;
     }},
    {"a row missing from a hash", dbDamage::hash,
     [](Image& m) {
       oid_t& head = m.firstChain("name");
       // Unlinking the head drops just that one row from the hash on name.
       head = m.as<dbHashTableItem>(head).next;
     }},
    {"a row a hash holds twice", dbDamage::hash,
     [](Image& m) {
       oid_t& head = m.firstChain("name");
       m.addItemLike(head, head);
     },
     "occurs 2 times"},
    {"a hash item naming what is no row of its table", dbDamage::hash,
     [](Image& m) { m.as<dbHashTableItem>(m.firstChain("w")).record = m.itemTable(); },
     "not a row with a key"},
    {"a hash item keeping another key's hash", dbDamage::hash,
     [](Image& m) { m.as<dbHashTableItem>(m.firstChain("w")).hash += m.as<dbHashTableHeader>(m.field("w").hashTable).size; },
     "keeps a hash that is not its record's"},
    {"a free-list cycle", dbDamage::freeList,
     [](Image& m) {
       oid_t head = m.root().freeIdList;
       // A free entry holds dbFreeHandleMarker with the next identifier, so setting the second
       // entry back to the head makes a loop of two.
       m.entry(m.entry(head) & ~dbFreeHandleMarker) = dbFreeHandleMarker | head;
     }},
    {"a free list through a used object", dbDamage::freeList,
     [](Image& m) { m.entry(m.root().freeIdList) = dbFreeHandleMarker | m.itemTable(); }},
};

TEST_F(IntegrityCheckTest, EachDamageIsReported) {
  ASSERT_NE(sound.root().freeIdList, 0u);
  // Both free-list damages need these two entries.
  ASSERT_NE(sound.entry(sound.root().freeIdList) & ~dbFreeHandleMarker, 0u);  // the list has two entries at least
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    // A fresh copy for each damage keeps the damages from adding up.
    Image damaged = sound;
    d.apply(damaged);
    dbIntegrityReport report = check(damaged);
    EXPECT_TRUE(report.has(d.kind)) << report.summary();
    EXPECT_NE(report.summary().find(d.names), std::string::npos) << report.summary();
  }
}

TEST_F(IntegrityCheckTest, LeakedSpaceIsCountedInBytes) {
  Image damaged = sound;
  // The file's last three quanta are marked allocated, so the leak is expected to come to exactly
  // three quanta of bytes and, being one adjacent run, a single issue.
  for (nat8 q = damaged.bytes.size() / dbAllocationQuantum - 3; q < damaged.bytes.size() / dbAllocationQuantum; q++) {
    damaged.bitmapByte(q) |= byte(1u << (q % 8));
  }
  dbIntegrityReport report = check(damaged);
  EXPECT_EQ(report.leakedBytes, 3u * dbAllocationQuantum) << report.summary();
  EXPECT_EQ(report.issueCount, 1u) << report.summary();
}

TEST_F(IntegrityCheckTest, ProgramExitsNonZeroOnDamage) {
  auto run = [](const std::string& args) {
    int status = std::system((std::string(TORVIK_CHECK_PROGRAM) + " " + args + " > /dev/null 2>&1").c_str());
    // Returns the program's exit code, or -1 when it did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(file), 0);
  Image damaged = sound;
  damaged.as<dbTable>(damaged.itemTable()).nRows += 1;
  std::string bad = dir->file("damaged.rvd");
  std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(damaged.bytes.data()),
                                             static_cast<std::streamsize>(damaged.bytes.size()));
  EXPECT_EQ(run(bad), 1);
  // With no file argument the program is expected to exit with 2.
  EXPECT_EQ(run(""), 2);
}

// The one change made in place, a last row's next, is damage only in a
// file that was closed cleanly.
TEST_F(IntegrityCheckTest, LastRowLinkCountsOnlyInACleanFile) {
  Image damaged = sound;
  // The last row's next is pointed at the last identifier in use.
  damaged.as<dbRecord>(damaged.as<dbTable>(damaged.itemTable()).lastRow).next = damaged.root().indexUsed - 1;
  EXPECT_TRUE(check(damaged).has(dbDamage::rowList));
  // Marking the file dirty turns the same link into no damage at all.
  damaged.header().dirty = 1;
  dbIntegrityReport report = check(damaged);
  EXPECT_TRUE(report.clean()) << report.summary();
}

}  // namespace
