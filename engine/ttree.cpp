// The T-tree index: insertion with push-down of a full node's end item,
// removal with borrowing from subtrees, AVL rotations, range search and the
// ordered traversals; the queue that lets a transaction's rows enter a tree in
// key order.
//
// Any put, allocation or free may grow the file and move the mapping, so a
// node pointer is never kept across one: nodes are addressed by identifier
// and fetched again (`at`) after every call that may allocate.
#include "engine/ttree.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "engine/index_key.h"
#include "engine/query/cursor.h"
#include "engine/query/evaluator.h"
#include "engine/table_descriptor.h"

// Not-a-number sorts before every number and equals itself: a comparison
// that calls it less than everything, itself included, is no order, and a
// tree sorted by it could lose track of the records around such a key.
template <typename Real>
static int compareReals(Real x, Real y) {
  bool nanX = x != x, nanY = y != y;
  if (nanX || nanY) return static_cast<int>(nanY) - static_cast<int>(nanX);
  return x == y ? 0 : x > y ? 1 : -1;
}

int dbCompareKeys(int type, const void* a, const void* b, size_t size, dbMemberCompare comparator) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : x == y ? 0 : 1; };
  auto load = [](const void* p, auto v) {
    memcpy(&v, p, sizeof v);
    return v;
  };
  switch (type) {
    case tpBool:
      return load(a, nat1()) - load(b, nat1());
    case tpInt1:
      return load(a, int1()) - load(b, int1());
    case tpInt2:
      return load(a, int2()) - load(b, int2());
    case tpInt4:
      return sign(load(a, int4()), load(b, int4()));
    case tpInt8: {
      // Little-endian: the low word first, the high word second.
      int4 highA = load(static_cast<const byte*>(a) + 4, int4());
      int4 highB = load(static_cast<const byte*>(b) + 4, int4());
      if (highA != highB) return sign(highA, highB);
      return sign(load(a, nat4()), load(b, nat4()));
    }
    case tpReal4:
      return compareReals(load(a, real4()), load(b, real4()));
    case tpReal8:
      return compareReals(load(a, real8()), load(b, real8()));
    case tpString:
      return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));  // unsigned bytes
    case tpReference:
      return sign(load(a, oid_t()), load(b, oid_t()));
    case tpRawBinary:
      return comparator(a, b, size);
    default:
      dbThrowInternalError();
  }
}

const byte* dbStoredKey(dbDatabase* db, oid_t oid, int type, int offs, int size) {
  const byte* key = dbKeyOf(db->getRow(oid), type, offs, size);
  if (key == nullptr) db->corrupted(oid, "holds no key where its index looks");
  return key;
}

bool dbHandToCursor(dbDatabase* db, dbAnyCursor* cursor, dbExprNode* condition, oid_t record) {
  if (condition != nullptr && !dbTestRecord(db, condition, record, db->getRow(cursor->getTable()->tableId), cursor)) {
    return true;
  }
  return cursor->add(record);
}

namespace {

// The tree's header object and its nodes; an identifier naming an object of
// another kind fails the consistency check.
dbTtreeHeader* headerAt(dbDatabase* db, oid_t treeId) {
  return reinterpret_cast<dbTtreeHeader*>(db->get(treeId, dbTtreeMarker));
}
dbTtreeNode* nodeAt(dbDatabase* db, oid_t nodeId) {
  auto* n = reinterpret_cast<dbTtreeNode*>(db->get(nodeId, dbTtreeNodeMarker));
  // (A node being emptied has no item for a moment: only more than fit is damage.)
  if (__builtin_expect(n->nItems > dbTtreeNode::maxItems, 0)) db->corrupted(nodeId, "is a T-tree node of more items than fit");
  return n;
}

// A step of a recursive walk down a tree. Links in a loop, or deeper than a
// balanced tree of 2^32 items can reach, are damage, refused before they
// recurse without end.
class dbTreeDescent {
 public:
  static constexpr int maxDepth = 64;
  dbTreeDescent(dbDatabase* db, int& depth, oid_t nodeId) : depth(depth) {
    if (++depth > maxDepth) {
      depth -= 1;
      db->corrupted(nodeId, "lies deeper in its T-tree than a T-tree reaches");
    }
  }
  ~dbTreeDescent() { depth -= 1; }
  dbTreeDescent(const dbTreeDescent&) = delete;
  dbTreeDescent& operator=(const dbTreeDescent&) = delete;

 private:
  int& depth;
};
oid_t rootOf(dbDatabase* db, oid_t treeId) { return headerAt(db, treeId)->root; }

// One field's keys as the tree operations compare them.
struct dbTreeField {
  dbDatabase* db;
  int type;
  int size;
  dbMemberCompare comparator;
  int offs;
  // The end keys kept by the calling thread, or null (see dbTtreeKeyCache).
  dbTtreeKeyCache* keys = nullptr;
  // Levels of the recursive walk running (dbTreeDescent).
  mutable int depth = 0;

  // Whether the keys have a fixed size of at most 8 bytes, so that a copy
  // can stand for the record's.
  bool keysCopyable() const {
    return type != tpString && type != tpRawBinary && size <= dbTtreeKeyCache::maxKeySize;
  }
  // Uses the calling thread's end keys when it holds the shared or the
  // exclusive lock and the keys can be copied.
  void useKeyCache() {
    dbDatabaseThreadContext* ctx = db->getThreadContext();
    if (ctx != nullptr && (ctx->writeAccess || ctx->readAccess) && keysCopyable()) keys = &ctx->getTreeKeys();
  }

  const byte* keyOf(oid_t record) const { return dbStoredKey(db, record, type, offs, size); }
  // The key of a record being inserted: a copy of it when the caller has
  // one, which spares a read of a record that is rarely in the caches.
  const byte* keyOf(oid_t record, const byte* copy) const { return copy != nullptr ? copy : keyOf(record); }
  // The key of node n's first (last false) or last item; a record read for
  // it is counted in reads, when given.
  const byte* endKey(oid_t nodeId, const dbTtreeNode* n, bool last, long* reads = nullptr) const {
    oid_t item = n->item[last ? n->nItems - 1 : 0];
    if (keys != nullptr) {
      if (const byte* key = keys->find(nodeId, last, item)) return key;
    }
    if (reads != nullptr) *reads += 1;
    const byte* key = keyOf(item);
    if (keys != nullptr) keys->keep(nodeId, last, item, key, static_cast<size_t>(size));
    return key;
  }
  // A key of a numeric type as a number; false for other types and for
  // not-a-number.
  bool numberOf(const void* key, double& x) const {
    auto load = [key](auto v) {
      memcpy(&v, key, sizeof v);
      return static_cast<double>(v);
    };
    switch (type) {
      case tpInt1: x = load(int1()); break;
      case tpInt2: x = load(int2()); break;
      case tpInt4: x = load(int4()); break;
      case tpInt8: x = load(int8()); break;
      case tpReal4: x = load(real4()); break;
      case tpReal8: x = load(real8()); break;
      default: return false;
    }
    return x == x;
  }
  // Two keys given by address.
  int compareKeys(const void* a, const void* b) const { return dbCompareKeys(type, a, b, size, comparator); }
  // A record's key (or its copy) against the key of node n's first or last
  // item: `kept` when warmNode found it kept, else endKey's.
  int compareEnd(oid_t record, const byte* copy, oid_t nodeId, const dbTtreeNode* n, bool last,
                 const byte* kept) const {
    const byte* key = keyOf(record, copy);
    return compareKeys(key, kept != nullptr ? kept : endKey(nodeId, n, last));
  }
  // Record a's key (or its copy) against record b's.
  int compare(oid_t a, const byte* copy, oid_t b) const {
    const byte* keyA = keyOf(a, copy);
    return compareKeys(keyA, keyOf(b));
  }
  // A record's key against a key given by address.
  int compare(oid_t record, const void* key) const { return compareKeys(keyOf(record), key); }

  dbTtreeNode* at(oid_t node) const { return nodeAt(db, node); }

  // Memory access order. A step down the tree compares with the node's
  // first and last items, each a dependent read of an index entry and then
  // of a record, and goes on into a child: issued one after another that is
  // some six cache misses a level. These requests issue them together before
  // the comparisons wait for the first of them.
  void warmRecord(oid_t record) const { db->prefetch(record, static_cast<size_t>(offs)); }
  // The node's end items whose keys are not kept, and both children (their
  // first line, the one that holds the last items of a nearly full node, and
  // their slots among the thread's end keys).
  // Returns the end keys found kept, valid until a key is kept for another
  // node: until the step goes on to a child.
  struct Ends {
    const byte* kept[2] = {nullptr, nullptr};
  };
  Ends warmNode(oid_t nodeId, const dbTtreeNode* n) const {
    Ends ends;
    oid_t items[2] = {n->item[0], n->item[n->nItems - 1]};
    if (keys != nullptr) keys->findEnds(nodeId, items[0], items[1], ends.kept);
    for (int last : {0, 1}) {
      if (ends.kept[last] == nullptr) warmRecord(items[last]);
    }
    db->prefetch(n->left, lastItemsLine);
    db->prefetch(n->right, lastItemsLine);
    if (keys != nullptr) keys->prefetch(n->left, n->right);
    return ends;
  }
  // Before a binary-search step probes (l + r) / 2 of items [l, r): the
  // records of the two probes that may come next and the index entries of
  // the four after those, so that a step waits for about one access, not two.
  void warmProbes(const dbTtreeNode* n, int l, int r) const {
    int m = (l + r) / 2;
    for (auto [a, b] : {std::pair{l, m}, std::pair{m + 1, r}}) {
      if (a >= b) continue;
      int next = (a + b) / 2;
      warmRecord(n->item[next]);
      if (a < next) db->prefetchEntry(n->item[(a + next) / 2]);
      if (next + 1 < b) db->prefetchEntry(n->item[(next + 1 + b) / 2]);
    }
  }
  static constexpr size_t lastItemsLine = offsetof(dbTtreeNode, item[dbTtreeNode::maxItems - 1]) & ~size_t(63);
  // Makes the node private to the transaction; fetch it (and every other
  // node) again afterwards.
  void own(oid_t node) const { db->put(node); }
  void freeNode(oid_t node) const {
    if (keys != nullptr) keys->forget(node);
    db->freeObject(node);
  }

  // A record whose key the caller has a copy of (`key`, or null) became the
  // first or last item of a node: its key is kept, where the next insertion
  // would otherwise read the record to compare with that end.
  void keepEnd(oid_t nodeId, bool last, oid_t record, const byte* key) const {
    if (keys != nullptr && key != nullptr) keys->keep(nodeId, last, record, key, static_cast<size_t>(size));
  }

  oid_t newNode(oid_t record, const byte* key) const {
    oid_t id = db->allocateObject(dbTtreeNodeMarker);
    if (keys != nullptr) keys->forget(id);
    auto* n = reinterpret_cast<dbTtreeNode*>(db->get(id, dbTtreeNodeMarker));  // not a node yet
    memset(n, 0, sizeof(dbTtreeNode));
    n->nItems = 1;
    n->item[0] = record;
    keepEnd(id, false, record, key);
    keepEnd(id, true, record, key);
    return id;
  }

  // The node at the end of the chain of child links from nodeId, as far as
  // they go; a chain longer than a tree is deep is damage.
  oid_t extreme(oid_t nodeId, oid_t dbTtreeNode::*child) const {
    for (int depth = 0; at(nodeId)->*child != 0; depth++) {
      if (depth > dbTreeDescent::maxDepth) db->corrupted(nodeId, "lies deeper in its T-tree than a T-tree reaches");
      nodeId = at(nodeId)->*child;
    }
    return nodeId;
  }
  // A node from which a record the tree holds could not be taken.
  [[noreturn]] void lacks(oid_t nodeId) const { db->corrupted(nodeId, "is a T-tree node that lacks a row of its table"); }

  // `key` is a copy of the record's key, or null to read it from the record.
  bool insert(oid_t& nodeId, oid_t record, const byte* key) const;
  bool leftGrew(oid_t& nodeId) const;
  bool rightGrew(oid_t& nodeId) const;
  int remove(oid_t& nodeId, oid_t record) const;
  int leftShrank(oid_t& nodeId) const;
  int rightShrank(oid_t& nodeId) const;
};

// Descends into a child for insertion (creating it when missing) and stores
// a changed child identifier. Returns whether the child's subtree grew.
template <oid_t dbTtreeNode::*child>
bool insertIntoChild(const dbTreeField& f, oid_t nodeId, oid_t record, const byte* key) {
  oid_t childId = f.at(nodeId)->*child;
  if (childId == 0) {
    childId = f.newNode(record, key);
    f.own(nodeId);
    f.at(nodeId)->*child = childId;
    return true;
  }
  oid_t oldChild = childId;
  bool grew = f.insert(childId, record, key);
  if (childId != oldChild) {
    f.own(nodeId);
    f.at(nodeId)->*child = childId;
  }
  return grew;
}

// Removes from a child and stores a changed child identifier; the result is
// the child's (-1 not found, 0 same height, 1 lower).
template <oid_t dbTtreeNode::*child>
int removeFromChild(const dbTreeField& f, oid_t nodeId, oid_t record) {
  oid_t childId = f.at(nodeId)->*child;
  oid_t oldChild = childId;
  int result = f.remove(childId, record);
  if (childId != oldChild) {
    f.own(nodeId);
    f.at(nodeId)->*child = childId;
  }
  return result;
}

// Returns whether the subtree at nodeId grew in height; a rotation replaces nodeId.
bool dbTreeField::insert(oid_t& nodeId, oid_t record, const byte* key) const {
  dbTreeDescent step(db, depth, nodeId);
  dbTtreeNode* n = at(nodeId);
  int nItems = n->nItems;
  Ends ends = warmNode(nodeId, n);
  int diff = compareEnd(record, key, nodeId, n, false, ends.kept[0]);
  if (diff <= 0) {
    if ((n->left == 0 || diff == 0) && nItems < dbTtreeNode::maxItems) {
      own(nodeId);
      n = at(nodeId);
      memmove(&n->item[1], &n->item[0], nItems * sizeof(oid_t));
      n->item[0] = record;
      n->nItems += 1;
      keepEnd(nodeId, false, record, key);
      return false;
    }
    return insertIntoChild<&dbTtreeNode::left>(*this, nodeId, record, key) && leftGrew(nodeId);
  }
  int last = nItems - 1;
  diff = compareEnd(record, key, nodeId, n, true, ends.kept[1]);
  if (diff >= 0) {
    if ((n->right != 0 && diff > 0) || nItems == dbTtreeNode::maxItems) {
      return insertIntoChild<&dbTtreeNode::right>(*this, nodeId, record, key) && rightGrew(nodeId);
    }
    own(nodeId);
    n = at(nodeId);
    n->item[nItems] = record;
    n->nItems += 1;
    keepEnd(nodeId, true, record, key);
    return false;
  }
  // Strictly between the first and the last item.
  int l = 1, r = last;
  while (l < r) {
    int m = (l + r) / 2;
    warmProbes(n, l, r);
    diff = compare(record, key, n->item[m]);
    if (diff == 0) {
      r = m;
      break;
    }
    if (diff < 0) {
      r = m;
    } else {
      l = m + 1;
    }
  }
  own(nodeId);
  n = at(nodeId);
  if (nItems < dbTtreeNode::maxItems) {
    memmove(&n->item[r + 1], &n->item[r], (nItems - r) * sizeof(oid_t));
    n->item[r] = record;
    n->nItems += 1;
    return false;
  }
  // Full: push one end item down into this node's own subtree, on the lower side.
  oid_t pushed;
  if (n->balance < 0) {
    pushed = n->item[last];
    memmove(&n->item[r + 1], &n->item[r], (last - r) * sizeof(oid_t));
    n->item[r] = record;
  } else {
    pushed = n->item[0];
    memmove(&n->item[0], &n->item[1], (r - 1) * sizeof(oid_t));
    n->item[r - 1] = record;
  }
  return insert(nodeId, pushed, nullptr);
}

bool dbTreeField::leftGrew(oid_t& nodeId) const {
  own(nodeId);
  dbTtreeNode* n = at(nodeId);
  if (n->balance > 0) {
    n->balance = 0;
    return false;
  }
  if (n->balance == 0) {
    n->balance = -1;
    return true;
  }
  oid_t aId = n->left;
  own(aId);
  n = at(nodeId);
  dbTtreeNode* a = at(aId);
  if (a->balance < 0) {  // single right rotation
    n->left = a->right;
    a->right = nodeId;
    n->balance = a->balance = 0;
    nodeId = aId;
  } else {  // double rotation through the left child's right child
    oid_t gId = a->right;
    own(gId);
    n = at(nodeId);
    a = at(aId);
    dbTtreeNode* g = at(gId);
    a->right = g->left;
    g->left = aId;
    n->left = g->right;
    g->right = nodeId;
    n->balance = g->balance < 0 ? 1 : 0;
    a->balance = g->balance > 0 ? -1 : 0;
    g->balance = 0;
    nodeId = gId;
  }
  return false;
}

bool dbTreeField::rightGrew(oid_t& nodeId) const {
  own(nodeId);
  dbTtreeNode* n = at(nodeId);
  if (n->balance < 0) {
    n->balance = 0;
    return false;
  }
  if (n->balance == 0) {
    n->balance = 1;
    return true;
  }
  oid_t aId = n->right;
  own(aId);
  n = at(nodeId);
  dbTtreeNode* a = at(aId);
  if (a->balance > 0) {  // single left rotation
    n->right = a->left;
    a->left = nodeId;
    n->balance = a->balance = 0;
    nodeId = aId;
  } else {  // double rotation through the right child's left child
    oid_t gId = a->left;
    own(gId);
    n = at(nodeId);
    a = at(aId);
    dbTtreeNode* g = at(gId);
    a->left = g->right;
    g->right = aId;
    n->right = g->left;
    g->left = nodeId;
    n->balance = g->balance > 0 ? -1 : 0;
    a->balance = g->balance < 0 ? 1 : 0;
    g->balance = 0;
    nodeId = gId;
  }
  return false;
}

// Returns -1 when the record is not in the subtree, 0 when the subtree kept
// its height, 1 when it got lower; a rotation or a freed node replaces nodeId.
int dbTreeField::remove(oid_t& nodeId, oid_t record) const {
  dbTreeDescent step(db, depth, nodeId);
  dbTtreeNode* n = at(nodeId);
  int diff = compareEnd(record, nullptr, nodeId, n, false, warmNode(nodeId, n).kept[0]);
  if (diff <= 0 && n->left != 0) {
    int result = removeFromChild<&dbTtreeNode::left>(*this, nodeId, record);
    if (result > 0) return leftShrank(nodeId);
    if (result == 0) return 0;
    // Not on the left: a smaller key would have had to be there.
    if (diff != 0) lacks(nodeId);
    n = at(nodeId);
  }
  int nItems = n->nItems;
  if (compareEnd(record, nullptr, nodeId, n, true, nullptr) <= 0) {
    for (int i = 0; i < nItems; i++) {
      if (n->item[i] != record) continue;
      if (keys != nullptr) keys->forget(nodeId);  // the record leaves the node
      if (nItems == 1 && (n->left == 0 || n->right == 0)) {
        oid_t heir = n->right == 0 ? n->left : n->right;
        freeNode(nodeId);
        nodeId = heir;
        return 1;
      }
      if (nItems <= dbTtreeNode::minItems) {
        if (n->left != 0 && n->balance <= 0) {
          // Refill from the greatest item of the left subtree.
          oid_t source = extreme(n->left, &dbTtreeNode::right);
          const dbTtreeNode* s = at(source);
          oid_t borrowed = s->item[s->nItems - 1];
          own(nodeId);
          n = at(nodeId);
          memmove(&n->item[1], &n->item[0], i * sizeof(oid_t));
          n->item[0] = borrowed;
          int result = removeFromChild<&dbTtreeNode::left>(*this, nodeId, borrowed);
          if (result < 0) lacks(source);
          return result > 0 ? leftShrank(nodeId) : 0;
        }
        if (n->right != 0) {
          // Refill from the least item of the right subtree.
          oid_t source = extreme(n->right, &dbTtreeNode::left);
          oid_t borrowed = at(source)->item[0];
          own(nodeId);
          n = at(nodeId);
          memmove(&n->item[i], &n->item[i + 1], (nItems - i - 1) * sizeof(oid_t));
          n->item[nItems - 1] = borrowed;
          int result = removeFromChild<&dbTtreeNode::right>(*this, nodeId, borrowed);
          if (result < 0) lacks(source);
          return result > 0 ? rightShrank(nodeId) : 0;
        }
      }
      own(nodeId);
      n = at(nodeId);
      memmove(&n->item[i], &n->item[i + 1], (nItems - i - 1) * sizeof(oid_t));
      n->nItems -= 1;
      return 0;
    }
  }
  if (n->right == 0) return -1;
  int result = removeFromChild<&dbTtreeNode::right>(*this, nodeId, record);
  return result > 0 ? rightShrank(nodeId) : result;
}

int dbTreeField::leftShrank(oid_t& nodeId) const {
  own(nodeId);
  dbTtreeNode* n = at(nodeId);
  if (n->balance < 0) {
    n->balance = 0;
    return 1;
  }
  if (n->balance == 0) {
    n->balance = 1;
    return 0;
  }
  oid_t rId = n->right;
  own(rId);
  n = at(nodeId);
  dbTtreeNode* r = at(rId);
  if (r->balance < 0) {  // double rotation through the right child's left child
    oid_t gId = r->left;
    own(gId);
    n = at(nodeId);
    r = at(rId);
    dbTtreeNode* g = at(gId);
    r->left = g->right;
    g->right = rId;
    n->right = g->left;
    g->left = nodeId;
    n->balance = g->balance > 0 ? -1 : 0;
    r->balance = g->balance < 0 ? 1 : 0;
    g->balance = 0;
    nodeId = gId;
    return 1;
  }
  n->right = r->left;  // single left rotation
  r->left = nodeId;
  nodeId = rId;
  if (r->balance == 0) {
    n->balance = 1;
    r->balance = -1;
    return 0;
  }
  n->balance = r->balance = 0;
  return 1;
}

int dbTreeField::rightShrank(oid_t& nodeId) const {
  own(nodeId);
  dbTtreeNode* n = at(nodeId);
  if (n->balance > 0) {
    n->balance = 0;
    return 1;
  }
  if (n->balance == 0) {
    n->balance = -1;
    return 0;
  }
  oid_t lId = n->left;
  own(lId);
  n = at(nodeId);
  dbTtreeNode* l = at(lId);
  if (l->balance > 0) {  // double rotation through the left child's right child
    oid_t gId = l->right;
    own(gId);
    n = at(nodeId);
    l = at(lId);
    dbTtreeNode* g = at(gId);
    l->right = g->left;
    g->left = lId;
    n->left = g->right;
    g->right = nodeId;
    n->balance = g->balance < 0 ? 1 : 0;
    l->balance = g->balance > 0 ? -1 : 0;
    g->balance = 0;
    nodeId = gId;
    return 1;
  }
  n->left = l->right;  // single right rotation
  l->right = nodeId;
  nodeId = lId;
  if (l->balance == 0) {
    n->balance = -1;
    l->balance = 1;
    return 0;
  }
  n->balance = l->balance = 0;
  return 1;
}

// One range search or traversal. Every function returns false to stop the
// whole walk: the cursor wants no more, or the high bound was passed.
struct dbTreeSearch {
  dbTreeField f;
  dbKeyRange& range;
  bool cursorStopped = false;

  // Outside the low bound: below it, or equal to an exclusive one.
  bool belowLow(oid_t record) {
    range.keyReads += 1;
    return outsideLow(f.compare(record, range.firstKey));
  }
  // Node n's first or last item, whose key may be kept, against a bound;
  // `kept` as compareEnd takes it.
  int endAgainst(oid_t nodeId, const dbTtreeNode* n, bool last, const void* bound, const byte* kept = nullptr) {
    return f.compareKeys(kept != nullptr ? kept : f.endKey(nodeId, n, last, &range.keyReads), bound);
  }
  // The same as belowLow for node n's first or last item.
  bool endBelowLow(oid_t nodeId, const dbTtreeNode* n, bool last, const byte* kept) {
    return outsideLow(endAgainst(nodeId, n, last, range.firstKey, kept));
  }
  bool outsideLow(int diff) const { return range.firstKeyInclusive ? diff < 0 : diff <= 0; }
  // Narrows the binary search [l, r] over node n, whose first item is below
  // the low bound and whose last is not, to a window of items around where a
  // numeric bound would lie were the keys spread evenly between the node's
  // end keys. The records of the whole window are requested together before
  // any is compared, so that a node met for the first time costs about two
  // waits for memory instead of one a binary-search step. The guessed item
  // and the one before it are requested first and compared first: where the
  // keys lie evenly, as consecutive numbers do, those two settle the search;
  // elsewhere they tell which half of the window it goes on in. Nothing is
  // narrowed where the keys are not numbers or the end keys are equal.
  // Returns whether the search goes on inside the window, whose records are
  // requested already.
  bool guessWindow(oid_t nodeId, const dbTtreeNode* n, int& l, int& r) {
    constexpr int halfWindow = 8;
    double low, high, bound;
    // The bound first: for keys that are not numbers no end key is fetched again.
    if (!f.numberOf(range.firstKey, bound) || !f.numberOf(f.endKey(nodeId, n, false), low) ||
        !f.numberOf(f.endKey(nodeId, n, true), high) || !(high > low)) {
      return false;
    }
    int last = n->nItems - 1;
    double at = (bound - low) / (high - low) * last;
    int guess = !(at > 0) ? 0 : at >= last ? last : static_cast<int>(at + 0.5);  // not-a-number from infinities: 0
    int a = std::max(0, guess - halfWindow), b = std::min(last, guess + halfWindow);
    int g = std::max(guess, 1);
    for (int i : {g - 1, g}) f.db->prefetchEntry(n->item[i]);
    for (int i : {g - 1, g}) f.warmRecord(n->item[i]);
    for (int i = a; i <= b; i++) f.db->prefetchEntry(n->item[i]);
    for (int i = a; i <= b; i++) f.warmRecord(n->item[i]);
    // Item 0 is below the bound and item `last` is not; a < g - 1 and b > g
    // unless a is 0 or b is `last`.
    if (belowLow(n->item[g - 1])) {
      if (!belowLow(n->item[g])) {
        l = r = g;
        return true;
      }
      if (b < last && belowLow(n->item[b])) {
        l = b + 1;
        return false;
      }
      l = g + 1;
      r = b;
      return true;
    }
    if (a > 0 && !belowLow(n->item[a])) {
      r = a;
      return false;
    }
    l = a + 1;
    r = g - 1;
    return true;
  }
  bool aboveHigh(oid_t record) {
    range.keyReads += 1;
    return outsideHigh(f.compare(record, range.lastKey));
  }
  bool outsideHigh(int diff) const { return range.lastKeyInclusive ? diff > 0 : diff >= 0; }
  // Whether node n's items may lie above the high bound and must each be
  // compared with it; when even its last item, whose key may be kept, does
  // not, handing the node's items reads none of their records.
  bool mayPassHigh(oid_t nodeId, const dbTtreeNode* n) {
    return range.lastKey != nullptr && outsideHigh(endAgainst(nodeId, n, true, range.lastKey));
  }
  // Handing a run of items reads their records in key order, which is not
  // the order they lie in. Before item i of a node is handed, the records of
  // the items after it in the walk's direction (step +1 or -1) are requested:
  // one more than the walk has handed so far (a point lookup hands one or
  // two items), at most handAhead, which is about the number of items handed
  // while one access to memory is waited for; for a longer walk also the
  // index entry of the item 2 * handAhead on. `next` is the first item of
  // the node not requested yet.
  static constexpr int handAhead = 16;
  long handed = 0;
  bool checkHigh = false;  // the items handed now are compared with the high bound
  // Without that comparison or a condition, handing reads no record.
  bool handReadsRecords() const { return checkHigh || range.condition != nullptr; }
  // Only for a walk whose handing reads records.
  void warmAhead(const dbTtreeNode* n, int i, int step, int& next) const {
    int nItems = n->nItems;
    int until = i + step * static_cast<int>(std::min<long>(handed, handAhead) + 2);
    for (; (until - next) * step > 0 && next >= 0 && next < nItems; next += step) f.warmRecord(n->item[next]);
    int entry = i + step * 2 * handAhead;
    if (handed >= handAhead && entry >= 0 && entry < nItems) f.db->prefetchEntry(n->item[entry]);
  }
  bool hand(oid_t record) {
    handed += 1;
    if (checkHigh && aboveHigh(record)) return false;
    if (!dbHandToCursor(f.db, range.cursor, range.condition, record)) {
      cursorStopped = true;
      return false;
    }
    return true;
  }
  // Hands node nodeId's items from i on in the walk's direction, up to but
  // not including item end. Where handing reads no record, they go to the
  // cursor together.
  bool handItems(oid_t nodeId, int i, int end, int step) {
    if (!handReadsRecords()) {
      const dbTtreeNode* n = f.at(nodeId);
      oid_t items[dbTtreeNode::maxItems];
      nat4 count = 0;
      for (; i != end; i += step) items[count++] = n->item[i];
      handed += count;
      cursorStopped = !range.cursor->add(items, count);
      return !cursorStopped;
    }
    for (int next = i + step; i != end; i += step) {
      const dbTtreeNode* n = f.at(nodeId);
      warmAhead(n, i, step, next);
      if (!hand(n->item[i])) return false;
    }
    return true;
  }

  bool find(oid_t nodeId) {
    dbTreeDescent step(f.db, f.depth, nodeId);
    range.probes += 1;
    const dbTtreeNode* n = f.at(nodeId);
    int nItems = n->nItems;
    int from = 0;
    dbTreeField::Ends ends;
    if (range.firstKey != nullptr) ends = f.warmNode(nodeId, n);
    if (range.firstKey != nullptr && endBelowLow(nodeId, n, false, ends.kept[0])) {
      // Nothing here or on the left qualifies when even the last item is out.
      if (endBelowLow(nodeId, n, true, ends.kept[1])) return n->right == 0 || find(n->right);
      int l = 0, r = nItems - 1;  // item r is inside the bound
      bool warmed = guessWindow(nodeId, n, l, r);
      while (l < r) {
        int m = (l + r) / 2;
        if (!warmed) f.warmProbes(n, l, r);
        if (belowLow(n->item[m])) {
          l = m + 1;
        } else {
          r = m;
        }
      }
      from = r;
    } else if (n->left != 0 && !find(n->left)) {
      return false;
    }
    checkHigh = mayPassHigh(nodeId, f.at(nodeId));
    if (!handItems(nodeId, from, nItems, 1)) return false;
    oid_t right = f.at(nodeId)->right;
    return right == 0 || find(right);
  }

  bool forward(oid_t nodeId) {
    dbTreeDescent step(f.db, f.depth, nodeId);
    oid_t left = f.at(nodeId)->left;
    if (left != 0 && !forward(left)) return false;
    if (!handItems(nodeId, 0, f.at(nodeId)->nItems, 1)) return false;
    oid_t right = f.at(nodeId)->right;
    return right == 0 || forward(right);
  }

  bool backward(oid_t nodeId) {
    dbTreeDescent step(f.db, f.depth, nodeId);
    oid_t right = f.at(nodeId)->right;
    if (right != 0 && !backward(right)) return false;
    if (!handItems(nodeId, f.at(nodeId)->nItems - 1, -1, -1)) return false;
    oid_t left = f.at(nodeId)->left;
    return left == 0 || backward(left);
  }
};

// ---- Queued insertion

// The calling thread's queue while it holds the exclusive lock, else null. A
// queue left from an earlier hold is forgotten: that transaction was dropped.
dbTtreeInsertQueue* queueOf(dbDatabase* db) { return db->heldState(&dbDatabaseThreadContext::treeInserts); }

// Takes tree treeId's queued records (every tree's for 0) out of the queue.
std::vector<dbTtreeInsertQueue::Tree> takeQueued(dbDatabase* db, oid_t treeId) {
  std::vector<dbTtreeInsertQueue::Tree> taken;
  dbTtreeInsertQueue* q = queueOf(db);
  if (q == nullptr) return taken;
  auto kept = std::stable_partition(q->trees.begin(), q->trees.end(), [&](const dbTtreeInsertQueue::Tree& t) {
    return treeId != 0 && t.treeId != treeId;
  });
  std::move(kept, q->trees.end(), std::back_inserter(taken));
  q->trees.erase(kept, q->trees.end());
  return taken;
}

// Inserts a record into the tree, `key` being a copy of its key or null.
void insertInto(const dbTreeField& f, oid_t treeId, oid_t record, const byte* key) {
  oid_t root = rootOf(f.db, treeId);
  oid_t oldRoot = root;
  if (root == 0) {
    root = f.newNode(record, key);
  } else {
    f.insert(root, record, key);
  }
  if (root != oldRoot) {
    f.db->put(treeId);
    headerAt(f.db, treeId)->root = root;
  }
}

// Inserts records in key order, equal keys in the order given. Keys of
// fixed size are copied out first, in the order the records were made,
// which is about the order they lie in: the sort then reads no record, nor
// does the insertion read the record it inserts, which it would find in no
// cache, the records coming in key order. Of other keys the sort keeps
// their address in the record, valid until the insertion allocates.
void insertSorted(const dbTreeField& f, oid_t treeId, const std::vector<oid_t>& records) {
  struct Keyed {
    union {
      alignas(8) byte copy[dbTtreeKeyCache::maxKeySize];
      const byte* at;
    } key;
    oid_t record;
  };
  bool copied = f.keysCopyable();
  std::vector<Keyed> keyed(records.size());
  for (size_t i = 0; i < records.size(); i++) {
    keyed[i].record = records[i];
    if (copied) {
      memcpy(keyed[i].key.copy, f.keyOf(records[i]), static_cast<size_t>(f.size));
    } else {
      keyed[i].key.at = f.keyOf(records[i]);
    }
  }
  auto keyOf = [copied](const Keyed& k) { return copied ? k.key.copy : k.key.at; };
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const Keyed& a, const Keyed& b) { return f.compareKeys(keyOf(a), keyOf(b)) < 0; });
  for (const Keyed& k : keyed) insertInto(f, treeId, k.record, copied ? k.key.copy : nullptr);
}

// Inserts tree treeId's queued records (every tree's for 0) in key order.
void insertQueuedInto(dbDatabase* db, oid_t treeId) {
  for (dbTtreeInsertQueue::Tree& tree : takeQueued(db, treeId)) {
    dbTreeField f{db, tree.type, tree.sizeofType, tree.comparator, tree.offs};
    f.useKeyCache();
    insertSorted(f, tree.treeId, tree.records);
  }
}

// Runs a traversal over the whole tree; false when the cursor stopped it.
bool traverse(dbDatabase* db, oid_t treeId, dbAnyCursor* cursor, dbExprNode* condition,
              bool (dbTreeSearch::*walk)(oid_t)) {
  insertQueuedInto(db, treeId);
  oid_t root = rootOf(db, treeId);
  if (root == 0) return true;
  dbKeyRange range;
  range.cursor = cursor;
  range.condition = condition;
  dbTreeSearch search{{db, 0, 0, nullptr, 0}, range};
  return (search.*walk)(root);
}

void dropNodes(dbDatabase* db, oid_t nodeId, int& depth) {
  dbTreeDescent step(db, depth, nodeId);
  const dbTtreeNode* n = nodeAt(db, nodeId);
  oid_t left = n->left, right = n->right;
  db->freeObject(nodeId);
  if (left != 0) dropNodes(db, left, depth);
  if (right != 0) dropNodes(db, right, depth);
}

}  // namespace

void dbTtree::insertLater(dbDatabase* db, oid_t treeId, oid_t recordId, int type, int sizeofType,
                          dbMemberCompare comparator, int offs) {
  dbTtreeInsertQueue* q = queueOf(db);
  if (q == nullptr) return insert(db, treeId, recordId, type, sizeofType, comparator, offs);
  for (dbTtreeInsertQueue::Tree& t : q->trees) {
    if (t.treeId != treeId) continue;
    t.records.push_back(recordId);
    if (t.records.size() >= dbTtreeInsertQueue::maxRecords) insertQueuedInto(db, treeId);
    return;
  }
  q->trees.push_back({treeId, type, sizeofType, comparator, offs, {recordId}});
}

void dbTtree::insertQueued(dbDatabase* db) { insertQueuedInto(db, 0); }

void dbTtree::dropQueued(dbDatabase* db) { takeQueued(db, 0); }

bool dbTtree::find(dbDatabase* db, oid_t treeId, dbKeyRange& range) {
  insertQueuedInto(db, treeId);
  oid_t root = rootOf(db, treeId);
  if (root == 0) return true;
  dbTreeSearch search{{db, range.type, range.keySize, range.comparator, range.offset}, range};
  search.f.useKeyCache();
  search.find(root);
  return !search.cursorStopped;
}

bool dbTtree::traverseForward(dbDatabase* db, oid_t treeId, dbAnyCursor* cursor, dbExprNode* condition) {
  return traverse(db, treeId, cursor, condition, &dbTreeSearch::forward);
}

bool dbTtree::traverseBackward(dbDatabase* db, oid_t treeId, dbAnyCursor* cursor, dbExprNode* condition) {
  return traverse(db, treeId, cursor, condition, &dbTreeSearch::backward);
}

oid_t dbTtree::create(dbDatabase* db) {
  oid_t treeId = db->allocateObject(dbTtreeMarker);
  headerAt(db, treeId)->root = 0;
  return treeId;
}

void dbTtree::insert(dbDatabase* db, oid_t treeId, oid_t recordId, int type, int sizeofType, dbMemberCompare comparator,
                     int offs) {
  dbTreeField f{db, type, sizeofType, comparator, offs};
  f.useKeyCache();
  insertInto(f, treeId, recordId, nullptr);
}

void dbTtree::remove(dbDatabase* db, oid_t treeId, oid_t recordId, int type, int sizeofType, dbMemberCompare comparator,
                     int offs) {
  insertQueuedInto(db, treeId);
  dbTreeField f{db, type, sizeofType, comparator, offs};
  f.useKeyCache();
  oid_t root = rootOf(db, treeId);
  oid_t oldRoot = root;
  if (root == 0 || f.remove(root, recordId) < 0) db->corrupted(treeId, "is a T-tree that lacks a row of its table");
  if (root != oldRoot) {
    db->put(treeId);
    headerAt(db, treeId)->root = root;
  }
}

void dbTtree::drop(dbDatabase* db, oid_t treeId) {
  takeQueued(db, treeId);
  oid_t root = rootOf(db, treeId);
  int depth = 0;
  if (root != 0) dropNodes(db, root, depth);
  db->freeObject(treeId);
}

dbTtreeStatistics dbTtree::statistics(dbDatabase* db, oid_t treeId) {
  dbTtreeStatistics stats;
  nat8 budget = db->getCurrentIndexSize();  // no tree has more nodes than there are objects
  std::vector<std::pair<oid_t, nat4>> pending;  // node and its depth; a stack, so a deep tree cannot overflow ours
  insertQueuedInto(db, treeId);
  oid_t root = rootOf(db, treeId);
  if (root != 0) pending.push_back({root, 1});
  while (!pending.empty()) {
    auto [nodeId, depth] = pending.back();
    pending.pop_back();
    if (stats.nodes >= budget) {
      stats.broken = true;
      break;
    }
    const dbTtreeNode* n = nodeAt(db, nodeId);
    stats.nodes += 1;
    stats.items += n->nItems;
    if (depth > stats.depth) stats.depth = depth;
    if (n->left != 0) pending.push_back({n->left, depth + 1});
    if (n->right != 0) pending.push_back({n->right, depth + 1});
  }
  return stats;
}
