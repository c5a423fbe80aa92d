// The T-tree index on raw records: structure after every step of randomized
// runs, the documented edge cases of insertion and removal, key comparison
// of every type, range search and traversals, rollback and crash recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "engine/database.h"
#include "engine/describe.h"
#include "engine/index_key.h"
#include "engine/query/cursor.h"
#include "engine/ttree.h"
#include "tests/engine/index_records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_helpers.h"

// The table of the cursors that receive what the searches find; the records
// searched are raw records outside any table.
struct TreeFound {
  int4 unused;
  TYPE_DESCRIPTOR((FIELD(unused)));
};
REGISTER(TreeFound);

namespace {

// A search of the int4 keys of the raw records between the bounds (null: none),
// handing what it finds to cursor.
dbKeyRange intRange(dbAnyCursor& cursor, const int4* low, bool lowInclusive, const int4* high, bool highInclusive) {
  dbKeyRange r;
  r.cursor = &cursor;
  r.firstKey = low;
  r.firstKeyInclusive = lowInclusive;
  r.lastKey = high;
  r.lastKeyInclusive = highInclusive;
  r.type = tpInt4;
  r.keySize = 4;
  r.comparator = compareBytes;
  r.offset = keyOffset;
  return r;
}

// Calls f(id, node) for every node of the tree as db sees it, in preorder.
template <class F>
void forEachNode(dbDatabase& db, oid_t tree, F f) {
  std::vector<oid_t> pending{reinterpret_cast<dbTtreeHeader*>(db.get(tree))->root};
  while (!pending.empty()) {
    oid_t id = pending.back();
    pending.pop_back();
    if (id == 0) continue;
    dbTtreeNode n = *reinterpret_cast<dbTtreeNode*>(db.get(id));
    f(id, n);
    pending.push_back(n.right);
    pending.push_back(n.left);
  }
}

class TtreeTest : public IndexTest {
 protected:
  int type = tpInt4;
  oid_t tree = 0;

  void SetUp() override {
    IndexTest::SetUp();
    tree = dbTtree::create(&db);
  }

  int keySize() const { return type == tpReal8 ? 8 : 4; }
  void insert(oid_t rec) { dbTtree::insert(&db, tree, rec, type, keySize(), compareBytes, keyOffset); }
  void remove(oid_t rec) { dbTtree::remove(&db, tree, rec, type, keySize(), compareBytes, keyOffset); }
  oid_t realRecord(real8 key) {
    oid_t oid = newRawRecord(db, keyOffset + 8);
    memcpy(db.getRow(oid) + keyOffset, &key, 8);
    return oid;
  }
  real8 realKey(oid_t oid) {
    real8 key;
    memcpy(&key, db.getRow(oid) + keyOffset, 8);
    return key;
  }
  oid_t root() { return reinterpret_cast<dbTtreeHeader*>(db.get(tree))->root; }
  dbTtreeNode node(oid_t id) { return *reinterpret_cast<dbTtreeNode*>(db.get(id)); }
  // The test's own key order, independent of the index's comparison.
  int order(oid_t a, oid_t b) {
    if (type == tpString) return stringKey(db, a).compare(stringKey(db, b));
    if (type == tpReal8) {
      real8 x = realKey(a), y = realKey(b);
      if (std::isnan(x) || std::isnan(y)) return std::isnan(y) - std::isnan(x);  // not-a-number first
      return x < y ? -1 : x > y ? 1 : 0;
    }
    int4 x = intKey(db, a), y = intKey(db, b);
    return x < y ? -1 : x > y ? 1 : 0;
  }

  // Checks fill and balance below id; appends its records in order and
  // returns its height.
  int checkNode(oid_t id, std::vector<oid_t>& records) {
    dbTtreeNode n = node(id);
    EXPECT_GE(n.nItems, 1) << "node " << id;
    EXPECT_LE(n.nItems, dbTtree::maxItems) << "node " << id;
    int left = n.left != 0 ? checkNode(n.left, records) : 0;
    records.insert(records.end(), n.item, n.item + n.nItems);
    int right = n.right != 0 ? checkNode(n.right, records) : 0;
    EXPECT_EQ(n.balance, right - left) << "node " << id;
    EXPECT_LE(std::abs(right - left), 1) << "node " << id;
    return 1 + std::max(left, right);
  }
  // Checks the whole tree against the records it must hold: in-order keys
  // non-decreasing, every record exactly once. Returns the height.
  int check(const std::vector<oid_t>& expected) {
    std::vector<oid_t> records;
    int height = root() != 0 ? checkNode(root(), records) : 0;
    for (size_t i = 1; i < records.size(); i++) {
      EXPECT_LE(order(records[i - 1], records[i]), 0) << "at " << i;
    }
    std::vector<bool> pending(db.getCurrentIndexSize());
    for (oid_t rec : expected) pending[rec] = true;
    for (oid_t rec : records) {
      EXPECT_TRUE(rec < pending.size() && pending[rec]) << "unexpected or repeated record " << rec;
      if (rec < pending.size()) pending[rec] = false;
    }
    EXPECT_EQ(records.size(), expected.size());
    return height;
  }

  // Every node with its links, balance and items, in preorder.
  std::vector<std::vector<nat4>> dump() {
    std::vector<std::vector<nat4>> nodes;
    forEachNode(db, tree, [&](oid_t id, const dbTtreeNode& n) {
      std::vector<nat4> entry{id, n.left, n.right, static_cast<nat4>(n.balance)};
      entry.insert(entry.end(), n.item, n.item + n.nItems);
      nodes.push_back(entry);
    });
    return nodes;
  }

  // Random inserts and removals; the tree is checked after every step.
  void churn(std::mt19937& rng, std::vector<oid_t>& live, int steps, int insertPercent, int keyRange) {
    for (int step = 0; step < steps; step++) {
      if (live.empty() || static_cast<int>(rng() % 100) < insertPercent) {
        int4 key = static_cast<int4>(rng() % keyRange) - keyRange / 2;
        oid_t rec = type == tpString ? stringRecord(db, std::to_string(key)) : intRecord(db, key);
        insert(rec);
        live.push_back(rec);
      } else {
        size_t i = rng() % live.size();
        remove(live[i]);
        live[i] = live.back();
        live.pop_back();
      }
      if (step % 700 == 699) restart();  // later steps change committed nodes
      check(live);
      ASSERT_FALSE(HasFailure()) << "after step " << step;
    }
  }
};

// A tree of `copies` records for every key from 0 to keys - 1.
class TtreeSearchTest : public TtreeTest {
 protected:
  static constexpr int keys = 1000, copies = 3;
  std::vector<oid_t> records;
  dbCursor<TreeFound> cursor;

  void SetUp() override {
    TtreeTest::SetUp();
    std::mt19937 rng(3);
    std::vector<int4> order;
    for (int4 key = 0; key < keys; key++) order.insert(order.end(), copies, key);
    std::shuffle(order.begin(), order.end(), rng);
    for (int4 key : order) {
      records.push_back(intRecord(db, key));
      insert(records.back());
    }
  }

  dbKeyRange range(const int4* low, bool lowInclusive, const int4* high, bool highInclusive) {
    return intRange(cursor, low, lowInclusive, high, highInclusive);
  }
  std::vector<int4> keysOf(const std::vector<oid_t>& oids) {
    std::vector<int4> result;
    for (oid_t oid : oids) result.push_back(intKey(db, oid));
    return result;
  }
};

TEST_F(TtreeSearchTest, RangeBoundsAreInclusiveOrExclusive) {
  struct Case {
    std::optional<int4> low;
    bool lowInclusive;
    std::optional<int4> high;
    bool highInclusive;
  };
  const Case cases[] = {
      {{}, true, {}, true},       {500, true, 500, true},    {500, false, 500, false}, {500, false, 501, true},
      {500, true, 502, false},    {-5, true, 3, false},      {998, true, {}, true},    {{}, true, 0, false},
      {{}, false, 0, true},       {1500, true, {}, true},    {-1, false, -1, true},    {999, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.low ? *c.low : -9999) << c.lowInclusive << " "
                                    << (c.high ? *c.high : 9999) << c.highInclusive);
    std::vector<int4> expected;
    for (int4 key = 0; key < keys; key++) {
      bool aboveLow = !c.low || (c.lowInclusive ? key >= *c.low : key > *c.low);
      bool belowHigh = !c.high || (c.highInclusive ? key <= *c.high : key < *c.high);
      if (aboveLow && belowHigh) expected.insert(expected.end(), copies, key);
    }
    cursor.reset();
    dbKeyRange r = range(c.low ? &*c.low : nullptr, c.lowInclusive, c.high ? &*c.high : nullptr, c.highInclusive);
    EXPECT_TRUE(dbTtree::find(&db, tree, r));
    std::vector<oid_t> found = selected(cursor);
    EXPECT_EQ(keysOf(found), expected);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << "a record found twice";
  }
}

// Items between the bounds are handed without reading their records: only
// the ends of the nodes visited, the binary search for the low bound and the
// node that holds the high bound are compared. A high bound equal to a
// node's last key, inclusive or not, still ends the range right.
TEST_F(TtreeSearchTest, ARangeReadsRecordsOnlyWhereABoundFallsInsideANode) {
  int4 low = 100, high = 800;
  dbKeyRange r = range(&low, true, &high, true);
  EXPECT_TRUE(dbTtree::find(&db, tree, r));
  EXPECT_EQ(cursor.getNumberOfRecords(), static_cast<nat4>((high - low + 1) * copies));
  EXPECT_LE(r.keyReads, 2 * r.probes + dbTtree::maxItems + 8);

  for (const std::vector<nat4>& n : dump()) {
    int4 first = intKey(db, n[4]), last = intKey(db, n.back());
    for (bool inclusive : {true, false}) {
      SCOPED_TRACE(testing::Message() << "up to the last key " << last << (inclusive ? " inclusive" : " exclusive"));
      cursor.reset();
      dbKeyRange upTo = range(&first, true, &last, inclusive);
      dbTtree::find(&db, tree, upTo);
      EXPECT_EQ(cursor.getNumberOfRecords(), static_cast<nat4>((last - first + inclusive) * copies));
    }
  }
}

TEST_F(TtreeSearchTest, ACursorThatWantsNoMoreStopsTheSearch) {
  dbKeyRange all = range(nullptr, true, nullptr, true);
  dbTtree::find(&db, tree, all);
  long everyNode = all.probes;
  EXPECT_GE(everyNode, keys * copies / dbTtree::maxItems);

  cursor.reset();
  cursor.setMaxRecords(5);
  dbKeyRange limited = range(nullptr, true, nullptr, true);
  EXPECT_FALSE(dbTtree::find(&db, tree, limited));
  EXPECT_EQ(cursor.getNumberOfRecords(), 5u);
  EXPECT_LE(limited.probes, check(records));  // only the path down to the first node

  for (auto traversal : {dbTtree::traverseForward, dbTtree::traverseBackward}) {
    cursor.reset();
    EXPECT_FALSE(traversal(&db, tree, &cursor, nullptr));
    EXPECT_EQ(cursor.getNumberOfRecords(), 5u);
  }
}

TEST_F(TtreeSearchTest, TraversalsHandEveryRecordInKeyOrder) {
  std::vector<int4> ascending;
  for (int4 key = 0; key < keys; key++) ascending.insert(ascending.end(), copies, key);
  EXPECT_TRUE(dbTtree::traverseForward(&db, tree, &cursor));
  EXPECT_EQ(keysOf(selected(cursor)), ascending);
  cursor.reset();
  EXPECT_TRUE(dbTtree::traverseBackward(&db, tree, &cursor));
  std::reverse(ascending.begin(), ascending.end());
  EXPECT_EQ(keysOf(selected(cursor)), ascending);

  oid_t empty = dbTtree::create(&db);
  cursor.reset();
  dbKeyRange all = range(nullptr, true, nullptr, true);
  EXPECT_TRUE(dbTtree::find(&db, empty, all));
  EXPECT_TRUE(dbTtree::traverseForward(&db, empty, &cursor));
  EXPECT_EQ(cursor.getNumberOfRecords(), 0u);
}

TEST_F(TtreeTest, StringKeysCompareByteWise) {
  type = tpString;
  for (const char* text : {"a", "B", "b", "A", "\xe9", "", "ab"}) insert(stringRecord(db, text));
  dbCursor<TreeFound> cursor;
  dbTtree::traverseForward(&db, tree, &cursor);
  std::vector<std::string> texts;
  for (oid_t oid : selected(cursor)) texts.push_back(stringKey(db, oid));
  EXPECT_EQ(texts, (std::vector<std::string>{"", "A", "B", "a", "ab", "b", "\xe9"}));

  cursor.reset();
  dbKeyRange r;
  r.cursor = &cursor;
  r.firstKey = "B";
  r.lastKey = "a";
  r.type = tpString;
  r.offset = keyOffset;
  dbTtree::find(&db, tree, r);
  texts.clear();
  for (oid_t oid : selected(cursor)) texts.push_back(stringKey(db, oid));
  EXPECT_EQ(texts, (std::vector<std::string>{"B", "a"}));
}

TEST(IndexKeyTest, EveryTypeComparesByItsOwnRule) {
  auto cmp = [](int type, auto a, auto b) {
    int diff = dbCompareKeys(type, &a, &b, sizeof a, compareBytes);
    return diff < 0 ? -1 : diff > 0 ? 1 : 0;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(cmp(tpBool, nat1(0), nat1(1)), -1);
  EXPECT_EQ(cmp(tpBool, nat1(200), nat1(1)), 1);
  EXPECT_EQ(cmp(tpInt1, int1(-1), int1(1)), -1);  // signed, not 255 against 1
  EXPECT_EQ(cmp(tpInt2, int2(-300), int2(300)), -1);
  EXPECT_EQ(cmp(tpInt2, int2(7), int2(7)), 0);
  EXPECT_EQ(cmp(tpInt4, std::numeric_limits<int4>::min(), int4(1)), -1);
  EXPECT_EQ(cmp(tpInt4, int4(5), int4(-5)), 1);
  EXPECT_EQ(cmp(tpInt8, int8(-1), int8(1)), -1);                   // high words signed
  EXPECT_EQ(cmp(tpInt8, int8(0x80000000LL), int8(1)), 1);          // low words unsigned
  EXPECT_EQ(cmp(tpInt8, int8(0x100000000LL), int8(0xFFFFFFFFLL)), 1);
  EXPECT_EQ(cmp(tpInt8, int8(42), int8(42)), 0);
  EXPECT_EQ(cmp(tpReal4, real4(1.5), real4(1.5)), 0);
  EXPECT_EQ(cmp(tpReal4, real4(2), real4(-2)), 1);
  EXPECT_EQ(cmp(tpReal4, real4(nan), real4(1)), -1);
  EXPECT_EQ(cmp(tpReal8, real8(-0.5), real8(0.5)), -1);
  EXPECT_EQ(cmp(tpReal8, nan, -1e300), -1);  // not-a-number first, a total order
  EXPECT_EQ(cmp(tpReal8, 1.0, nan), 1);
  EXPECT_EQ(cmp(tpReal8, nan, nan), 0);
  EXPECT_EQ(cmp(tpReference, oid_t(0x80000000u), oid_t(1)), 1);  // unsigned
  EXPECT_EQ(cmp(tpReference, oid_t(9), oid_t(9)), 0);
  EXPECT_EQ(dbCompareKeys(tpString, "B", "a", 0, nullptr) < 0, true);
  EXPECT_EQ(dbCompareKeys(tpString, "\xe9", "a", 0, nullptr) > 0, true);  // unsigned bytes
  EXPECT_EQ(dbCompareKeys(tpString, "ab", "a", 0, nullptr) > 0, true);
  EXPECT_EQ(dbCompareKeys(tpString, "ab", "ab", 0, nullptr), 0);
  byte raw1[3] = {1, 2, 3}, raw2[3] = {1, 2, 4};
  EXPECT_LT(dbCompareKeys(tpRawBinary, raw1, raw2, 3, compareBytes), 0);
  EXPECT_EQ(dbCompareKeys(tpRawBinary, raw1, raw2, 2, compareBytes), 0);  // the field's size only
  for (int type : {tpArray, tpStructure, tpMethodInt4, tpAbsent}) {
    EXPECT_THROW(dbCompareKeys(type, raw1, raw2, 3, compareBytes), dbException) << type;
  }
}

struct ChurnCase {
  const char* name;
  int type;
  int keyRange;
  unsigned seed;
};
void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }

class TtreeChurnTest : public TtreeTest, public ::testing::WithParamInterface<ChurnCase> {};

TEST_P(TtreeChurnTest, StaysOrderedFilledAndBalancedThroughInsertsAndRemovals) {
  type = GetParam().type;
  std::mt19937 rng(GetParam().seed);
  std::vector<oid_t> live;
  churn(rng, live, 2500, 70, GetParam().keyRange);
  EXPECT_GE(check(live), 4);  // deep enough for rotations at several levels
  churn(rng, live, 2000, 30, GetParam().keyRange);
  while (!live.empty()) {
    remove(live.back());
    live.pop_back();
    check(live);
    ASSERT_FALSE(HasFailure()) << live.size() << " records left";
  }
  EXPECT_EQ(root(), 0u);
  EXPECT_FALSE(anyObjectOf(dbTtreeNodeMarker));
}

INSTANTIATE_TEST_SUITE_P(Keys, TtreeChurnTest,
                         ::testing::Values(ChurnCase{"ManyEqualIntegers", tpInt4, 40, 11},
                                           ChurnCase{"DistinctIntegers", tpInt4, 1000000, 12},
                                           ChurnCase{"Texts", tpString, 300, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// Interleaved runs of rising and falling keys grow new nodes in several
// places of the tree, and removing whole key ranges, alternately from the top
// and the bottom, empties subtrees: both drive every kind of rotation. The
// tree must be deep enough for rotations through nodes that have children of
// their own; it is checked at short intervals, since a wrong balance stays.
TEST_F(TtreeTest, RotatesCorrectlyUnderInterleavedRunsAndRangeRemovals) {
  for (int streams : {4, 6, -4}) {  // negative: the mirror image
    SCOPED_TRACE(streams);
    std::mt19937 rng(streams + 10);
    int mirror = streams < 0 ? -1 : 1;
    streams *= mirror;
    std::vector<oid_t> live;
    for (int step = 0; step < 20000; step++) {
      live.push_back(intRecord(db, mirror * ((step % streams) * 100000 + (step % 2 ? step : -step))));
      insert(live.back());
      if (step % 3000 == 2999) restart();
      if (step % 64 == 0) check(live);
      ASSERT_FALSE(HasFailure()) << "after insert " << step;
    }
    std::vector<oid_t> sorted = live;
    std::sort(sorted.begin(), sorted.end(), [&](oid_t a, oid_t b) { return intKey(db, a) < intKey(db, b); });
    std::vector<bool> removed(db.getCurrentIndexSize());
    const int chunks = 10;
    size_t per = sorted.size() / chunks;
    for (int c = 0; c < chunks; c++) {
      int chunk = c % 2 ? c / 2 : chunks - 1 - c / 2;
      std::vector<oid_t> block(sorted.begin() + chunk * per, sorted.begin() + (chunk + 1) * per);
      std::shuffle(block.begin(), block.end(), rng);
      for (size_t i = 0; i < block.size(); i++) {
        remove(block[i]);
        removed[block[i]] = true;
        if (i % 64 == 0 || i + 1 == block.size()) {
          std::erase_if(live, [&](oid_t rec) { return removed[rec]; });
          check(live);
        }
        ASSERT_FALSE(HasFailure()) << live.size() << " records left";
      }
    }
    EXPECT_EQ(root(), 0u);
  }
}

// Not-a-number keys must not break the order of the tree: they sort before
// every number and equal each other, so every record can still be found and
// removed.
TEST_F(TtreeTest, NotANumberKeysKeepTheTreeUsable) {
  type = tpReal8;
  std::mt19937 rng(21);
  std::vector<oid_t> live;
  for (int i = 0; i < 2000; i++) {
    real8 key = rng() % 10 == 0 ? std::numeric_limits<real8>::quiet_NaN() : static_cast<real8>(rng() % 500);
    live.push_back(realRecord(key));
    insert(live.back());
  }
  check(live);
  std::shuffle(live.begin(), live.end(), rng);
  while (!live.empty()) {
    remove(live.back());
    live.pop_back();
    if (live.size() % 50 == 0) check(live);
    ASSERT_FALSE(HasFailure()) << live.size() << " records left";
  }
  EXPECT_EQ(root(), 0u);
}

// A search narrows its binary search inside a node by guessing where a
// numeric bound lies between the node's end keys. However the keys lie in
// their nodes (consecutive, clustered, skewed, repeated, at the ends of their
// type's range, infinite), it must find exactly the records a plain
// comparison finds: for each key sampled, its own records (a point), and
// those of the next key after an exclusive bound at it and after a bound
// between the two.
TEST_F(TtreeTest, BoundsAreFoundHoweverTheKeysLieInTheirNodes) {
  constexpr real8 inf = std::numeric_limits<real8>::infinity();
  constexpr int4 lowest = std::numeric_limits<int4>::min(), highest = std::numeric_limits<int4>::max();
  struct Case {
    const char* name;
    int type;
    std::function<real8(std::mt19937&, int)> key;
  };
  const Case cases[] = {
      {"uniform", tpInt4, [](std::mt19937& rng, int) { return real8(rng() % 100000); }},
      {"consecutive", tpInt4, [](std::mt19937&, int i) { return real8(i * 7919 % 3000); }},
      {"clustered", tpInt4,
       [](std::mt19937& rng, int i) { return real8(i % 10 == 0 ? rng() % 1000000000 : rng() % 10); }},
      {"skewed", tpInt4, [](std::mt19937& rng, int i) { return real8((1 << (i % 31)) + rng() % 7); }},
      {"type's ends", tpInt4,
       [&](std::mt19937& rng, int i) {
         int4 near = int4(rng() % 5);
         return real8(i % 3 == 0 ? lowest + near : i % 3 == 1 ? highest - near : 0);
       }},
      {"real, infinite and huge", tpReal8,
       [&](std::mt19937& rng, int i) {
         return i % 40 == 0 ? (i % 80 == 0 ? inf : -inf) : (real8(rng() % 2000) - 1000) * 1e305;
       }},
  };
  dbCursor<TreeFound> cursor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    type = c.type;
    tree = dbTtree::create(&db);
    std::mt19937 rng(9);
    std::map<real8, std::vector<oid_t>> byKey;
    for (int i = 0; i < 3000; i++) {
      real8 key = c.key(rng, i);
      oid_t rec = type == tpReal8 ? realRecord(key) : intRecord(db, static_cast<int4>(key));
      byKey[key].push_back(rec);
      insert(rec);
    }
    auto search = [&](real8 low, bool lowInclusive, real8 high) {
      alignas(8) byte lowKey[8], highKey[8];
      if (type == tpReal8) {
        memcpy(lowKey, &low, 8);
        memcpy(highKey, &high, 8);
      } else {
        int4 l = static_cast<int4>(low), h = static_cast<int4>(high);
        memcpy(lowKey, &l, 4);
        memcpy(highKey, &h, 4);
      }
      dbKeyRange r = intRange(cursor, nullptr, true, nullptr, true);
      r.firstKey = lowKey;
      r.firstKeyInclusive = lowInclusive;
      r.lastKey = highKey;
      r.type = type;
      r.keySize = keySize();
      cursor.reset();
      dbTtree::find(&db, tree, r);
      std::vector<oid_t> found = selected(cursor);
      std::sort(found.begin(), found.end());
      return found;
    };
    auto sorted = [](std::vector<oid_t> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    long checked = 0;
    for (auto at = byKey.begin(); at != byKey.end(); ++at) {
      if (byKey.size() > 100 && rng() % 4 != 0) continue;
      ASSERT_EQ(search(at->first, true, at->first), sorted(at->second)) << "point " << at->first;
      auto next = std::next(at);
      if (next == byKey.end()) continue;
      ASSERT_EQ(search(at->first, false, next->first), sorted(next->second)) << "after " << at->first;
      real8 between = type == tpReal8 ? (at->first / 2 + next->first / 2) : at->first + 1;
      if (between > at->first && between < next->first) {
        ASSERT_EQ(search(between, true, next->first), sorted(next->second)) << "from " << between;
      }
      checked++;
    }
    EXPECT_GT(checked, 5);
  }
}

TEST_F(TtreeTest, AscendingKeysFillTheRootThenGrowARightChild) {
  std::vector<oid_t> live;
  for (int4 key = 0; key < dbTtree::maxItems; key++) {
    live.push_back(intRecord(db, key));
    insert(live.back());
  }
  dbTtreeNode r = node(root());
  EXPECT_EQ(r.nItems, dbTtree::maxItems);
  EXPECT_EQ(r.left, 0u);
  EXPECT_EQ(r.right, 0u);
  EXPECT_EQ(r.balance, 0);

  oid_t last = intRecord(db, dbTtree::maxItems);
  insert(last);
  r = node(root());
  EXPECT_EQ(r.nItems, dbTtree::maxItems);
  ASSERT_NE(r.right, 0u);
  EXPECT_EQ(r.balance, 1);
  dbTtreeNode child = node(r.right);
  EXPECT_EQ(child.nItems, 1);
  EXPECT_EQ(child.item[0], last);
}

TEST_F(TtreeTest, EqualKeyGoesBeforeTheFirstItem) {
  oid_t first = intRecord(db, 5), second = intRecord(db, 5), third = intRecord(db, 9);
  insert(first);
  insert(third);
  insert(second);
  dbTtreeNode r = node(root());
  ASSERT_EQ(r.nItems, 3);
  EXPECT_EQ(r.item[0], second);
  EXPECT_EQ(r.item[1], first);
  EXPECT_EQ(r.item[2], third);
}

TEST_F(TtreeTest, RemovingTheOnlyItemOfALeafFreesItAndClearsTheLink) {
  for (int4 key = 0; key <= dbTtree::maxItems; key++) insert(intRecord(db, key));
  oid_t leaf = node(root()).right;
  oid_t only = node(leaf).item[0];
  remove(only);
  EXPECT_TRUE(dbIsFreeEntry(db.getCurrentIndex()[leaf]));
  dbTtreeNode r = node(root());
  EXPECT_EQ(r.right, 0u);
  EXPECT_EQ(r.balance, 0);
  EXPECT_EQ(r.nItems, dbTtree::maxItems);
}

// A tree that lacks a row it should hold, as only a damaged file has one,
// reports the damage.
TEST_F(TtreeTest, RemovingARecordThatIsNotThereIsReportedAsDamage) {
  oid_t present = intRecord(db, 3), absent = intRecord(db, 3), other = intRecord(db, 7);
  insert(present);
  insert(other);
  expectReportedDamage([&] { remove(absent); }, "a record with the key of one present");
  setIntKey(db, present, 8);
  expectReportedDamage([&] { remove(present); }, "a record whose key changed since insertion");
  oid_t emptyTree = dbTtree::create(&db);
  EXPECT_THROW(dbTtree::remove(&db, emptyTree, present, tpInt4, 4, compareBytes, keyOffset), dbException);
}

// Within one transaction the tree code keeps the keys of nodes' end items
// (dbTtreeKeyCache). Records that leave the tree, change their key by a little
// or a lot and come back, and identifiers freed and given to new records with
// other keys, must be compared, and found, by their keys as they are now.
TEST_F(TtreeTest, KeysChangedAndIdentifiersReusedInOneTransactionAreComparedAsTheyAreNow) {
  std::mt19937 rng(21);
  std::vector<oid_t> live;
  auto randomKey = [&] { return static_cast<int4>(rng() % 5000); };
  for (int i = 0; i < 3000; i++) {
    live.push_back(intRecord(db, randomKey()));
    insert(live.back());
  }
  dbCursor<TreeFound> cursor;
  auto found = [&](oid_t rec) {
    int4 k = intKey(db, rec);
    dbKeyRange r = intRange(cursor, &k, true, &k, true);
    cursor.reset();
    dbTtree::find(&db, tree, r);
    std::vector<oid_t> all = selected(cursor);
    return std::find(all.begin(), all.end(), rec) != all.end();
  };
  int reused = 0;
  long missed = 0;
  for (int step = 0; step < 3000; step++) {
    size_t i = rng() % live.size();
    // Mostly an end item of a node, whose key is kept, or one of its middle items.
    if (step % 2 == 0) {
      std::vector<oid_t> kept;
      forEachNode(db, tree, [&](oid_t, const dbTtreeNode& n) {
        int last = n.nItems - 1, middle = last / 2;
        for (int at : {0, last, middle, middle / 2, (middle + 1 + last) / 2}) kept.push_back(n.item[at]);
      });
      i = std::find(live.begin(), live.end(), kept[rng() % kept.size()]) - live.begin();
    }
    oid_t rec = live[i];
    missed += !found(rec);
    remove(rec);
    if (step % 3 == 0) {
      db.freeObject(rec);
      live[i] = intRecord(db, randomKey());
      reused += live[i] == rec;
    } else {
      setIntKey(db, rec, step % 3 == 1 ? intKey(db, rec) + static_cast<int4>(rng() % 5) - 2 : randomKey());
    }
    insert(live[i]);
    missed += !found(live[i]);
    if (step % 100 == 99) {
      check(live);
      ASSERT_FALSE(HasFailure()) << "after step " << step;
    }
  }
  EXPECT_GT(reused, 0) << "no identifier was given to a new record";
  EXPECT_EQ(missed, 0) << "lookups that missed their record";
  check(live);
}

// A reader keeps the end keys of the nodes it passed from one transaction to
// the next. Another handle, as another process would, moves the keys of
// nodes' end and middle items by a little (so that they stay where they are)
// and then
// commits, precommits (where its mode allows) or rolls back; the reader must
// find every record by the key it has at that moment. `tree` is committed
// and empty; the writer fills it.
void readerFindsKeysChangedBehindIt(dbDatabase& reader, dbDatabase& writer, oid_t tree, bool mayPrecommit) {
  std::vector<oid_t> live;
  std::map<oid_t, int4> key;  // what the reader must find
  writer.beginTransaction(dbDatabase::dbExclusiveLock);
  for (int i = 0; i < 2000; i++) {
    live.push_back(intRecord(writer, 10 * i));
    key[live.back()] = 10 * i;
    dbTtree::insert(&writer, tree, live.back(), tpInt4, 4, compareBytes, keyOffset);
  }
  writer.commit();
  auto keptItems = [&] {
    std::vector<oid_t> kept;
    forEachNode(writer, tree, [&](oid_t, const dbTtreeNode& n) {
      int last = n.nItems - 1, middle = last / 2;
      for (int at : {0, last, middle, middle / 2, (middle + 1 + last) / 2}) kept.push_back(n.item[at]);
    });
    return kept;
  };
  dbCursor<TreeFound> cursor;
  long missed = 0;
  auto lookUpAll = [&] {
    reader.beginTransaction(dbDatabase::dbSharedLock);
    for (oid_t rec : live) {
      int4 k = key[rec];
      dbKeyRange r = intRange(cursor, &k, true, &k, true);
      cursor.reset();
      dbTtree::find(&reader, tree, r);
      std::vector<oid_t> found = selected(cursor);
      missed += std::find(found.begin(), found.end(), rec) == found.end();
    }
    reader.commit();
  };
  std::mt19937 rng(5);
  bool precommitted = false;
  for (int round = 0; round < 150; round++) {
    lookUpAll();
    writer.beginTransaction(dbDatabase::dbExclusiveLock);
    std::vector<oid_t> kept = keptItems();
    std::map<oid_t, int4> before = key;
    for (int change = 0; change < 10; change++) {
      oid_t rec = kept[rng() % kept.size()];
      dbTtree::remove(&writer, tree, rec, tpInt4, 4, compareBytes, keyOffset);
      key[rec] += static_cast<int4>(rng() % 9) - 4;
      setIntKey(writer, rec, key[rec]);
      dbTtree::insert(&writer, tree, rec, tpInt4, 4, compareBytes, keyOffset);
    }
    // Commit, precommit or roll back; a precommitted change stays in the
    // working index, so no rollback follows it.
    int action = mayPrecommit ? static_cast<int>(rng() % (precommitted ? 2 : 3)) : 2 * static_cast<int>(rng() % 2);
    if (action == 0) {
      writer.commit();
    } else if (action == 1) {
      writer.precommit();
    } else {
      writer.rollback();
      key = before;
    }
    precommitted = action == 1;
  }
  writer.beginTransaction(dbDatabase::dbExclusiveLock);
  writer.commit();
  lookUpAll();
  EXPECT_EQ(missed, 0) << "lookups that missed their record";
}

TEST_F(TtreeTest, AReaderFindsKeysAnotherHandleChangedSinceItsLastLookup) {
  db.commit();
  dbDatabase writer;
  ASSERT_TRUE(writer.open(name.c_str(), file.c_str()));
  readerFindsKeysChangedBehindIt(db, writer, tree, true);
  writer.close();
  db.beginTransaction(dbDatabase::dbExclusiveLock);
}

// The same with a reader of the committed state beside a concurrent writer.
TEST(TtreeConcurrentTest, AConcurrentReaderFindsKeysTheWriterChangedSinceItsLastLookup) {
  TempDir dir;
  std::string name = uniqueName("concurrent"), file = dir.file("concurrent.rvd");
  dbDatabase writer(dbDatabase::accessConcurrentUpdate), reader(dbDatabase::accessConcurrentRead);
  ASSERT_TRUE(writer.open(name.c_str(), file.c_str()));
  writer.beginTransaction(dbDatabase::dbExclusiveLock);
  oid_t tree = dbTtree::create(&writer);
  writer.commit();
  ASSERT_TRUE(reader.open(name.c_str(), file.c_str()));
  readerFindsKeysChangedBehindIt(reader, writer, tree, false);
  reader.close();
  writer.close();
}

TEST_F(TtreeTest, DropFreesEveryNodeAndTheHeader) {
  for (int i = 0; i < 1000; i++) insert(intRecord(db, i % 97));
  restart();  // dropping committed nodes only makes them private
  dbTtree::drop(&db, tree);
  EXPECT_TRUE(dbIsFreeEntry(db.getCurrentIndex()[tree]));
  EXPECT_FALSE(anyObjectOf(dbTtreeNodeMarker));
}

TEST_F(TtreeTest, RollbackAndCrashRecoveryRestoreTheCommittedTree) {
  std::mt19937 rng(7);
  std::vector<oid_t> live;
  for (int i = 0; i < 2000; i++) {
    live.push_back(intRecord(db, static_cast<int4>(rng() % 300)));
    insert(live.back());
  }
  restart();
  auto committed = dump();
  std::vector<oid_t> committedLive = live;

  churn(rng, live, 600, 50, 300);
  ASSERT_NE(dump(), committed);
  expectRollbackAndRecoveryRestore([&] {
    EXPECT_EQ(dump(), committed);
    check(committedLive);
  });
}

}  // namespace
