// Descriptors made at run time from the stored definitions against the
// declarations that wrote them: the same layout field by field, the same rows
// fetched, and for a table of conditions the same answers found the same way
// (the same index searches, scans, sorts and probes).
#include "engine/stored_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <cstring>
#include <string>
#include <vector>

#include "engine/describe.h"
#include "engine/query/cursor.h"
#include "engine/query/index_search.h"
#include "engine/query/query.h"
#include "tests/support/error_capture.h"
#include "tests/support/temp_dir.h"

namespace {

struct Item;

// Place is a plain pair of integers, used both as a member (place) and as the element type of an
// array (path), so the layout check meets its descriptor nested in both ways.
struct Place {
  int4 x;
  int4 y;
  TYPE_DESCRIPTOR((FIELD(x), FIELD(y)));
};

struct Owner {
  char const* name;
  dbArray<dbReference<Item>> items;
  // Owner::items and Item::owner name each other as inverses, which lets the owner.name condition
  // below be answered backwards through the reference.
  TYPE_DESCRIPTOR((KEY(name, HASHED), RELATION(items, owner)));
};

struct Item {
  int4 key;
  char const* name;
  int8 big;
  real8 ratio;
  int2 small;
  bool even;
  Place place;
  dbReference<Owner> owner;
  dbArray<char const*> tags;
  dbArray<int4> numbers;
  dbArray<Place> path;
  // The declaration covers each kind of column the test compares: hash only (key), T-tree only
  // (name, big), both indices (ratio), unindexed scalars, a structure flagged INDEXED, a reference
  // with an inverse, and arrays of strings, integers and structures.
  TYPE_DESCRIPTOR((KEY(key, HASHED), KEY(name, INDEXED), KEY(big, INDEXED), KEY(ratio, HASHED | INDEXED),
                   FIELD(small), FIELD(even), KEY(place, INDEXED), RELATION(owner, items), FIELD(tags),
                   FIELD(numbers), FIELD(path)));
};

}  // namespace

REGISTER(Owner);
REGISTER(Item);

namespace {

// Enough rows that every condition in the selects test matches some of them, with several rows for
// most of them.
constexpr int kItems = 400;

class StoredTablesTest : public ::testing::Test {
 protected:
  // Rows are written and committed through the declared types first, and only then are the stored
  // definitions loaded, so the run-time descriptors are built from what those declarations wrote.
  void SetUp() override {
    ASSERT_TRUE(db.open(name.c_str(), dir.file("stored.rvd").c_str()));
    std::vector<dbReference<Owner>> owners;
    // Three owners o0, o1 and o2; names must keep each text alive because the row holds only its
    // pointer.
    for (int i = 0; i < 3; i++) owners.push_back(insert(Owner{names.emplace_back("o" + std::to_string(i)).c_str(), {}}));
    for (int i = 0; i < kItems; i++) {
      std::string& name = names.emplace_back("n" + std::to_string(i));
      // Tags repeat with period 7 (t0..t6), so a condition such as 't3' in tags matches many rows.
      std::string& tag = names.emplace_back("t" + std::to_string(i % 7));
      const char* tags[] = {tag.c_str(), "common"};
      int4 numbers[] = {i % 5, i % 11, -i};
      Place path[] = {{i, -i}, {i % 3, 0}};
      // Example for i = 10: key 10, name n10, big -189999970, ratio 2.5, small 10, even true,
      // place {10, 0}, owner o1, tags {"t3"} (length 10%3 = 1), numbers {0, 10} (length 2), path
      // {{10, -10}}. Rows with i%4 == 3 get a null owner, and the array lengths cycle, so some
      // rows hold empty arrays.
      insert(Item{i, name.c_str(), static_cast<int8>(i) * 1000003 - 200000000, i * 0.25, static_cast<int2>(i % 13),
                  i % 2 == 0, {i % 17, i / 17}, i % 4 == 3 ? dbReference<Owner>() : owners[i % 3],
                  dbArray<const char*>(tags, i % 3), dbArray<int4>(numbers, i % 4), dbArray<Place>(path, i % 3)});
    }
    db.commit();
    std::string error;
    // The error text goes into the failure message so that a failed load reports why.
    ASSERT_TRUE(stored.load(db, error)) << error;
  }
  void TearDown() override {
    db.commit();
    db.close();
    std::remove(("/dev/shm/" + name + ".in").c_str());  // the lock file outlives its processes
  }

  // The run-time descriptor of a declared table.
  dbTableDescriptor* runtime(const dbTableDescriptor& declared) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void; each caller asserts on the returned pointer itself.
    dbTableDescriptor* t = stored.find(declared.name);
    EXPECT_NE(t, nullptr) << declared.name;
    return t;
  }

  TempDir dir;
  std::string name = uniqueName("stored");
  std::deque<std::string> names;  // texts the rows point at; a deque keeps them in place
  // Members are destroyed in reverse order of declaration, so db is destroyed before stored.
  dbStoredTables stored;  // outlives the open database
  // RecordingDatabase keeps the errors it reports, which the unknown-field test reads back.
  RecordingDatabase db;
};

// There are exactly two tables, Owner and Item, and each run-time descriptor must match its
// declaration in ids, sizes, counts and in every field taken in table order.
TEST_F(StoredTablesTest, LayoutEqualsTheDeclarations) {
  ASSERT_EQ(stored.tables().size(), 2u);
  for (dbTableDescriptor* declared : {&Owner::dbDescriptor, &Item::dbDescriptor}) {
    SCOPED_TRACE(declared->name);
    dbTableDescriptor* t = runtime(*declared);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tableId, declared->tableId);
    EXPECT_EQ(t->storedFixedSize, declared->storedFixedSize);
    EXPECT_EQ(t->fieldCount, declared->fieldCount);
    EXPECT_EQ(t->columnCount, declared->columnCount);
    const dbFieldDescriptor* d = declared->firstField;
    // Both field chains advance in step; the loop stops when the run-time chain ends, and the
    // check after the loop makes sure the declared chain ended at the same point.
    for (const dbFieldDescriptor* r = t->firstField; r != nullptr; r = r->nextInTable, d = d->nextInTable) {
      ASSERT_NE(d, nullptr);
      SCOPED_TRACE(d->path);
      EXPECT_EQ(r->path, d->path);
      EXPECT_EQ(r->fieldNumber, d->fieldNumber);
      EXPECT_EQ(r->storedType, d->storedType);
      EXPECT_EQ(r->storedOffset, d->storedOffset);
      EXPECT_EQ(r->storedSize, d->storedSize);
      EXPECT_EQ(r->alignment, d->alignment);
      // A structure's own flags are not stored: they only let its members' flags through.
      if (d->storedType != tpStructure) {
        EXPECT_EQ(r->indexFlags & (HASHED | INDEXED), d->indexFlags & (HASHED | INDEXED));
      }
      // Only these two layout bits are compared; any other bits in layoutFlags are left out of the
      // check.
      nat4 layout = dbFieldDescriptor::ElementOfArray | dbFieldDescriptor::HasVaryingParts;
      EXPECT_EQ(r->layoutFlags & layout, d->layoutFlags & layout);
      EXPECT_EQ(r->hashIndex, d->hashIndex);
      EXPECT_EQ(r->treeIndex, d->treeIndex);
      EXPECT_EQ(r->inverseName, d->inverseName);  // interned: the same pointer
      // Targets and inverse fields are compared by name and path rather than by pointer, and a
      // missing one counts as an empty string on both sides.
      EXPECT_EQ(r->targetTable ? std::string(r->targetTable->name) : "", d->targetTable ? d->targetTable->name : "");
      EXPECT_EQ(r->inverseField ? r->inverseField->path : "", d->inverseField ? d->inverseField->path : "");
      if (r->storedType == tpArray) {
        // For an array, the size of the element descriptor must match as well.
        EXPECT_EQ(r->parts->storedSize, d->parts->storedSize);
      }
    }
    EXPECT_EQ(d, nullptr);
  }
}

// Whether the members of two rings hold equal values in their objects.
void expectEqualMembers(const dbFieldDescriptor* r, const byte* ro, const dbFieldDescriptor* d, const byte* dobj) {
  const dbFieldDescriptor* rRing = r;
  const dbFieldDescriptor* dRing = d;
  for (; r != nullptr && d != nullptr; r = r->nextDataMember(rRing), d = d->nextDataMember(dRing)) {
    SCOPED_TRACE(d->path);
    const byte* rm = ro + r->memberOffset;
    const byte* dm = dobj + d->memberOffset;
    switch (d->memberType) {
      case tpString:
        EXPECT_STREQ(*reinterpret_cast<const char* const*>(rm), *reinterpret_cast<const char* const*>(dm));
        break;
      case tpStructure:
        expectEqualMembers(r->parts, rm, d->parts, dm);
        break;
      case tpArray: {
        const auto* ra = reinterpret_cast<const dbStoredArray*>(rm);
        const auto* da = reinterpret_cast<const dbAnyArray*>(dm);
        // If the lengths differ, ASSERT returns from this call only, and the caller moves on to
        // the next row.
        ASSERT_EQ(ra->length(), da->length());
        const byte* ri = static_cast<const byte*>(ra->base());
        const byte* di = static_cast<const byte*>(da->base());
        // Each side steps by its own element size, so the elements are compared correctly even
        // when the two in-memory element layouts differ.
        for (size_t i = 0; i < da->length(); i++, ri += r->parts->memberSize, di += d->parts->memberSize) {
          expectEqualMembers(r->parts, ri, d->parts, di);
        }
        break;
      }
      default:
        EXPECT_EQ(memcmp(rm, dm, d->storedSize), 0);
    }
  }
  // Both rings must end together, or one side has a member the other lacks.
  EXPECT_EQ(r == nullptr, d == nullptr);
}

TEST_F(StoredTablesTest, RowsFetchAsDeclared) {
  dbTableDescriptor* t = runtime(Item::dbDescriptor);
  ASSERT_NE(t, nullptr);
  dbCursor<Item> declared;
  // object is the buffer, laid out by t, that the run-time cursor fills with each row it fetches.
  dbStoredObject object(*t);
  dbAnyCursor cursor(*t, dbViewOnly, object.data());
  ASSERT_EQ(declared.select(), kItems);
  ASSERT_EQ(cursor.select(), kItems);
  int rows = 0;
  do {
    ASSERT_EQ(cursor.currentId(), declared.currentId());
    EXPECT_TRUE(dbStoredTables::rowFits(*t, db.getRow(cursor.currentId())));
    expectEqualMembers(t->columns, object.data(), Item::dbDescriptor.columns, reinterpret_cast<const byte*>(declared.get()));
    rows++;
  } while (cursor.gotoNext() && (cursor.fetch(), declared.next() != nullptr));
  EXPECT_EQ(rows, kItems);
}

TEST_F(StoredTablesTest, RowThatDoesNotFitIsTold) {
  dbTableDescriptor* t = runtime(Item::dbDescriptor);
  ASSERT_NE(t, nullptr);
  dbCursor<Item> declared;
  ASSERT_EQ(declared.select("key = 5"), 1);
  const byte* stored = db.getRow(declared.currentId());
  // The row is copied, with the length taken from its record header, so that the corruption below
  // touches only the copy and never the database.
  std::vector<byte> row(stored, stored + reinterpret_cast<const dbRecord*>(stored)->size);
  ASSERT_TRUE(dbStoredTables::rowFits(*t, row.data()));
  const dbFieldDescriptor* name = t->firstField;
  while (name != nullptr && name->path != "name") name = name->nextInTable;
  ASSERT_NE(name, nullptr);
  // A length of 1073741824 bytes is far larger than any row written here.
  nat4 big = 1u << 30;
  memcpy(row.data() + name->storedOffset, &big, 4);  // a text length beyond the row
  EXPECT_FALSE(dbStoredTables::rowFits(*t, row.data()));
}

struct Answer {
  std::vector<oid_t> rows;
  dbSelectStatistics stats;
};

// The thread's statistics are cleared before the select and copied right after it, so each Answer
// counts only the index and scan work of its own condition.
Answer answer(dbAnyCursor& cursor, const char* condition) {
  dbSelectStatistics::ofThisThread().clear();
  dbQuery query(condition);
  cursor.select(query, dbViewOnly);
  Answer a{{}, dbSelectStatistics::ofThisThread()};
  if (cursor.gotoFirst()) {
    do a.rows.push_back(cursor.currentId());
    while (cursor.gotoNext());
  }
  return a;
}

TEST_F(StoredTablesTest, SelectsAnswerAsDeclared) {
  dbTableDescriptor* t = runtime(Item::dbDescriptor);
  ASSERT_NE(t, nullptr);
  const char* conditions[] = {
      "key = 5",                                   // hash
      "key = 5 or key = 7 or key = 5",             // hash per operand, duplicates dropped
      "name = 'n10'",                              // T-tree, exact
      "name like 'n1%'",                           // T-tree prefix range
      "name like 'n1%0'",                          // prefix range, re-checked
      "name like '%5'",                            // scan
      "big > 100000000",                           // T-tree, open range
      "big between -1000 and 5000000",             // T-tree, both bounds
      "ratio = 12.5",                              // hash preferred
      "ratio >= 90.0 order by ratio desc",         // T-tree, reversed
      "small = 3",                                 // scan
      "place.x = 4",                               // scan: structure members are not indexed
      "owner.name = 'o1'",                         // through the reference, backwards via its inverse
      "owner is null",                             // scan
      "'t3' in tags",                              // array of strings
      "exists i: (numbers[i] = 3)",                // array of integers
      "exists i: (path[i].x = 2)",                 // array of structures
      "length(tags) = 2 and even",                 // scan with a boolean
      "key > 300 and small < 5 order by name desc", // T-tree walk in order, filtered
      "small = 3 order by even, key desc",         // scan, sorted
      "small = 1 order by big",                    // T-tree walk in order
      "name like 'n%' order by name desc",         // index answer reversed
      "",                                          // every row
  };
  // One buffer serves every run-time cursor in the loop, since each one fetches into it in turn.
  dbStoredObject object(*t);
  dbSelectStatistics all;  // the table of conditions must take every way there is
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    dbCursor<Item> declared;
    dbAnyCursor run(*t, dbViewOnly, object.data());
    Answer d = answer(declared, condition);
    Answer r = answer(run, condition);
    // Each condition must match at least one row; otherwise two empty answers would agree without
    // showing anything.
    EXPECT_FALSE(d.rows.empty());
    EXPECT_EQ(r.rows, d.rows);
    EXPECT_EQ(r.stats.hashSearches, d.stats.hashSearches);
    EXPECT_EQ(r.stats.treeSearches, d.stats.treeSearches);
    EXPECT_EQ(r.stats.treeTraversals, d.stats.treeTraversals);
    EXPECT_EQ(r.stats.sequentialScans, d.stats.sequentialScans);
    EXPECT_EQ(r.stats.sorts, d.stats.sorts);
    EXPECT_EQ(r.stats.reversals, d.stats.reversals);
    // Probes must agree per condition but are not added to the totals, so the checks after the
    // loop do not require them.
    EXPECT_EQ(r.stats.probes, d.stats.probes);
    all.hashSearches += d.stats.hashSearches;
    all.treeSearches += d.stats.treeSearches;
    all.treeTraversals += d.stats.treeTraversals;
    all.sequentialScans += d.stats.sequentialScans;
    all.sorts += d.stats.sorts;
    all.reversals += d.stats.reversals;
  }
  // Over the whole table of conditions, every kind of search, scan, sort and reversal must have
  // happened at least once.
  EXPECT_GT(all.hashSearches, 0u);
  EXPECT_GT(all.treeSearches, 0u);
  EXPECT_GT(all.treeTraversals, 0u);
  EXPECT_GT(all.sequentialScans, 0u);
  EXPECT_GT(all.sorts, 0u);
  EXPECT_GT(all.reversals, 0u);
}

TEST_F(StoredTablesTest, UnknownFieldIsAQueryError) {
  dbTableDescriptor* t = runtime(Item::dbDescriptor);
  ASSERT_NE(t, nullptr);
  dbStoredObject object(*t);
  dbAnyCursor run(*t, dbViewOnly, object.data());
  // The misspelled field must yield no rows and a query error instead of a result.
  EXPECT_TRUE(answer(run, "key = 1 and nmae = 'n1'").rows.empty());
  ASSERT_FALSE(db.errors.empty());
  EXPECT_EQ(db.errors.back().error, QueryError);
  EXPECT_EQ(db.errors.back().message, "Field not found");
  EXPECT_EQ(db.errors.back().arg, 11);  // where the scan of the name began
  // A correct query on the same cursor still answers after the error.
  EXPECT_EQ(answer(run, "name = 'n1'").rows.size(), 1u);
}

}  // namespace
