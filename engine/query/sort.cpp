/*
 * Orders a selection's record identifiers by a query's ORDER BY list. sortSelection copies the
 * identifiers out of the selection's segments, publishes the sort context in a per-thread slot so
 * that the two-argument comparison can reach it, sorts, and writes the result back into the same
 * segments. The sort is an introsort: already ordered input is handled first, then partitioning
 * with a median-of-three pivot, a heap sort once a depth budget runs out, and an insertion sort
 * for short ranges. compareRecords compares stored fields or evaluated expressions, one ORDER BY
 * node after another.
 */
#include "engine/query/sort.h"

#include <cstring>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "engine/field_descriptor.h"
#include "engine/query/cursor.h"
#include "engine/query/evaluator.h"
#include "engine/query/query.h"
#include "engine/sync.h"

namespace {

template <class T>
int sign(T a, T b) {
  // Used instead of subtraction for wide types, where a - b could overflow int.
  return a < b ? -1 : a == b ? 0 : 1;
}

// Not-a-number sorts first and equals itself: the sort relies on a total order.
int compareReals(real8 a, real8 b) {
  bool nanA = a != a, nanB = b != b;
  // A NaN a against a number b gives 0 - 1 = -1, so a comes first; two NaNs give 0.
  if (nanA || nanB) return static_cast<int>(nanB) - static_cast<int>(nanA);
  return sign(a, b);
}

// The text of string field fd of a stored row, which must lie inside it.
const char* textOf(const dbSortContext& c, const dbFieldDescriptor* fd, oid_t oid, const byte* rec) {
  const byte* slot = rec + fd->storedOffset;
  nat4 length = readAt<nat4>(slot), pos = readAt<nat4>(slot + 4);
  // The row's first four bytes are passed as the bound the text's position and length must fit
  // within.
  if (!dbTextInside(rec, readAt<nat4>(rec), pos, length)) c.db->corrupted(oid, "names a text outside itself");
  return reinterpret_cast<const char*>(rec + pos);
}

// Rows a and b by field fd; both are at least as long as their table's fixed part.
int compareFields(const dbSortContext& c, const dbFieldDescriptor* fd, oid_t oidA, const byte* a, oid_t oidB,
                  const byte* b) {
  const byte* p = a + fd->storedOffset;
  const byte* q = b + fd->storedOffset;
  switch (fd->storedType) {
    case tpBool: return *p - *q;
    // One- and two-byte values are promoted to int, so their difference cannot overflow.
    case tpInt1: return readAt<int1>(p) - readAt<int1>(q);
    case tpInt2: return readAt<int2>(p) - readAt<int2>(q);
    case tpInt4: return sign(readAt<int4>(p), readAt<int4>(q));
    // Arrays are ordered only by how many elements they hold, not by their contents.
    case tpArray: return sign(readAt<int4>(p), readAt<int4>(q));  // element counts
    case tpInt8: return sign(readAt<int8>(p), readAt<int8>(q));
    case tpReal4: return compareReals(readAt<real4>(p), readAt<real4>(q));
    case tpReal8: return compareReals(readAt<real8>(p), readAt<real8>(q));
    case tpString: return strcmp(textOf(c, fd, oidA, a), textOf(c, fd, oidB, b));
    case tpReference: return sign(readAt<oid_t>(p), readAt<oid_t>(q));
    case tpRawBinary: return fd->compare(p, q, fd->storedSize);
    default: dbThrowInternalError();
  }
}

// Each record is evaluated on its own, with the same table row and query parameters.
int compareExpressions(dbExprNode* expr, oid_t a, oid_t b, const dbSortContext& c) {
  dbInheritedAttribute attrA(c.db, c.db->getRow(a), a, c.tableRow, c.parameterBase);
  dbInheritedAttribute attrB(c.db, c.db->getRow(b), b, c.tableRow, c.parameterBase);
  dbExprValue x, y;
  dbEvaluate(expr, attrA, x);
  dbEvaluate(expr, attrB, y);
  switch (expr->type) {
    case etInteger: return sign(x.ivalue, y.ivalue);
    case etBoolean: return static_cast<int>(x.bvalue != 0) - static_cast<int>(y.bvalue != 0);
    case etReal: return compareReals(x.fvalue, y.fvalue);
    case etString: return strcmp(x.str.base, y.str.base);
    // Returning 0 leaves the decision to the next ORDER BY node, if there is one.
    default: return 0;  // references have no order
  }
}

// The context of the sort running on this thread: the comparison gets only
// two identifiers.
dbThreadContext<const dbSortContext>& sortContextSlot() {
  static dbThreadContext<const dbSortContext> slot;
  return slot;
}

// Valid only while sortSelection has set this thread's slot.
int compareByContext(oid_t a, oid_t b) { return compareRecords(a, b, *sortContextSlot().get()); }

// ---- The introsort

constexpr size_t insertionSortLimit = 50;

// The pivot position of every partition: one step of the generator
// x * 69069 + 362437 from the seed 123456789.
constexpr nat4 pivotSeed = static_cast<nat4>(123456789u * 69069u + 362437u);
static_assert(pivotSeed == 1527239318u);

bool isAscending(const oid_t* a, size_t n, dbIdentifierCompare cmp) {
  for (size_t i = 1; i < n; i++) {
    if (cmp(a[i - 1], a[i]) > 0) return false;
  }
  return true;
}

bool isDescending(const oid_t* a, size_t n, dbIdentifierCompare cmp) {
  for (size_t i = 1; i < n; i++) {
    if (cmp(a[i - 1], a[i]) < 0) return false;
  }
  return true;
}

void insertionSort(oid_t* a, size_t n, dbIdentifierCompare cmp) {
  if (n < 2) return;
  // The least element goes first as a sentinel: the shifting loop needs no bound.
  size_t least = 0;
  for (size_t i = 1; i < n; i++) {
    if (cmp(a[i], a[least]) < 0) least = i;
  }
  std::swap(a[0], a[least]);
  for (size_t i = 2; i < n; i++) {
    oid_t v = a[i];
    size_t j = i;
    // Stops at a[0] at the latest, because a[0] is the least element. The loop starts at 2 because
    // a[1] is already ordered after a[0].
    while (cmp(a[j - 1], v) > 0) {
      a[j] = a[j - 1];
      j--;
    }
    a[j] = v;
  }
}

void siftDown(oid_t* a, size_t root, size_t n, dbIdentifierCompare cmp) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && cmp(a[child], a[child + 1]) < 0) child++;
    if (cmp(a[root], a[child]) >= 0) return;
    std::swap(a[root], a[child]);
    root = child;
  }
}

void heapSort(oid_t* a, size_t n, dbIdentifierCompare cmp) {
  for (size_t i = n / 2; i-- > 0;) siftDown(a, i, n, cmp);
  for (size_t end = n; end-- > 1;) {
    std::swap(a[0], a[end]);
    siftDown(a, 0, end, cmp);
  }
}

void partitionSort(oid_t* a, size_t n, int budget, dbIdentifierCompare cmp) {
  while (n > insertionSortLimit) {
    // A range that is already ascending costs one linear pass and no partitioning.
    if (isAscending(a, n, cmp)) return;
    if (budget == 0) {
      heapSort(a, n, cmp);
      return;
    }
    // The candidate is always at pivotSeed % (n - 1). For n = 51 that is 1527239318 % 50 = 18.
    std::swap(a[0], a[pivotSeed % (n - 1)]);
    // Median of three: a[1] <= a[0] <= a[n - 1], which also bound both scans.
    if (cmp(a[1], a[0]) > 0) std::swap(a[0], a[1]);
    if (cmp(a[0], a[n - 1]) > 0) std::swap(a[0], a[n - 1]);
    if (cmp(a[1], a[0]) > 0) std::swap(a[0], a[1]);
    oid_t pivot = a[0];
    // The first probes are a[2] and a[n - 2]. The i scan stops at a[n - 1] or earlier, and the j
    // scan stops at the pivot in a[0] or earlier.
    size_t i = 1, j = n - 1;
    for (;;) {
      do i++;
      while (cmp(pivot, a[i]) > 0);
      do j--;
      while (cmp(a[j], pivot) > 0);
      if (i >= j) break;
      std::swap(a[i], a[j]);
    }
    // The pivot lands at j. Everything before it is no greater and everything after it is no less.
    std::swap(a[0], a[j]);
    budget -= 1;
    // The right part is sorted by recursion and the left part by the loop. Both share the budget,
    // which has already been reduced.
    partitionSort(a + j + 1, n - j - 1, budget, cmp);
    n = j;
  }
  insertionSort(a, n, cmp);
}

int significantBits(size_t v) {
  int bits = 0;
  for (; v != 0; v >>= 1) bits++;
  return bits;
}

}  // namespace

int compareRecords(oid_t a, oid_t b, const dbSortContext& context) {
  nat4 fixedSize = dbTableOf(context.tableRow)->fixedSize;
  const byte* recA = context.db->getRow(a, fixedSize);
  const byte* recB = context.db->getRow(b, fixedSize);
  for (const dbOrderByNode* o = context.order; o != nullptr; o = o->next) {
    int diff = o->expr != nullptr ? compareExpressions(o->expr, a, b, context)
                                  : compareFields(context, o->field, a, recA, b, recB);
    // The first node that tells the rows apart decides, negated for a descending node; rows equal
    // on every node compare as 0.
    if (diff != 0) return o->ascent ? diff : -diff;
  }
  return 0;
}

void dbSortIdentifiers(oid_t* ids, size_t n, dbIdentifierCompare compare) {
  if (n < 2 || isAscending(ids, n, compare)) return;
  if (isDescending(ids, n, compare)) {
    // A descending run is reversed in place rather than sorted.
    for (size_t i = 0, j = n - 1; i < j; i++, j--) std::swap(ids[i], ids[j]);
    return;
  }
  // For n = 1000, n / 4 = 250 has 8 significant bits, so 20 partitioning rounds are allowed before
  // the heap sort takes over.
  partitionSort(ids, n, 2 * (2 + significantBits(n / 4)), compare);
}

void sortSelection(dbSelection& selection, const dbSortContext& context) {
  if (selection.count < 2) return;
  std::vector<oid_t> ids;
  ids.reserve(selection.count);
  for (dbSelection::segment* seg = selection.first; seg != nullptr; seg = seg->next) {
    ids.insert(ids.end(), seg->rows, seg->rows + seg->count);
  }
  sortContextSlot().set(&context);
  dbSortIdentifiers(ids.data(), ids.size(), compareByContext);
  const oid_t* p = ids.data();
  // Every segment takes back as many identifiers as it held, so the segment layout is unchanged.
  for (dbSelection::segment* seg = selection.first; seg != nullptr; seg = seg->next) {
    memcpy(seg->rows, p, seg->count * sizeof(oid_t));
    p += seg->count;
  }
}

void reverseSelection(dbSelection& selection) { selection.reverse(); }
