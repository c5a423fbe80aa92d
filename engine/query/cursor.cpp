/*
 * Keeps a cursor's selection as a doubly linked chain of fixed-size segments of record
 * identifiers, each thread holding back one freed segment for its next allocation. A select resets
 * the cursor, binds it to its database, begins the transaction its access needs, fills the
 * selection (whole-table mode stores no identifiers and walks the table's row list instead), links
 * the cursor to the thread and fetches the first record. add enforces the record limit and, after
 * prepareDuplicateCheck, drops identifiers already marked in a bitmap. update and removeCurrent
 * raise the updating flag so that rowChanged does not refetch over the object being written.
 */
#include "engine/query/cursor.h"

#include <algorithm>
#include <cstring>

#include "engine/query/query.h"

// Fields of a stored table record read by cursors.
namespace {
// Byte offsets inside the table's stored row of the three 4-byte words that selectWholeTable
// reads.
constexpr size_t tableRowCount = 32;
constexpr size_t tableFirstRow = 40;
constexpr size_t tableLastRow = 44;

// memcpy reads the word whatever the alignment of rec + offs, in the machine's byte order.
nat4 wordAt(const byte* rec, size_t offs) {
  nat4 w;
  memcpy(&w, rec + offs, 4);
  return w;
}
}  // namespace

// ---- dbSelection

namespace {
// Trivially destructible, so usable until the thread is gone; the keeper
// frees the spare when the thread's objects are destroyed, and a segment
// freed after that goes back to the heap.
thread_local void* spareSegment = nullptr;
// Set by the keeper's destructor; afterwards a freed segment must not be stored as the spare,
// since nothing would free it.
thread_local bool spareKeeperGone = false;
struct SpareSegmentKeeper {
  void keep(void* p) { spareSegment = p; }
  ~SpareSegmentKeeper() {
    ::operator delete(spareSegment);
    spareSegment = nullptr;
    spareKeeperGone = true;
  }
};
thread_local SpareSegmentKeeper spareSegmentKeeper;
}  // namespace

// Hands out the thread's spare segment when there is one, else allocates from the heap.
void* dbSelection::segment::operator new(size_t size) {
  if (void* p = spareSegment) {
    spareSegment = nullptr;
    return p;
  }
  return ::operator new(size);
}

// At most one segment is held back; any further one, or any freed after the keeper is destroyed,
// goes to the heap. Storing through the thread_local keeper, rather than the plain pointer, is
// what makes the keeper exist in this thread so that its destructor frees the spare.
void dbSelection::segment::operator delete(void* p) {
  if (spareSegment == nullptr && !spareKeeperGone) {
    spareSegmentKeeper.keep(p);
  } else {
    ::operator delete(p);
  }
}

// A new segment is appended only when the last one holds segmentSize identifiers, so identifier
// 1025 opens the second segment and earlier identifiers never move.
dbSelection::segment* dbSelection::lastWithRoom() {
  if (last == nullptr || last->count == segmentSize) {
    auto* seg = new segment;
    seg->prev = last;
    seg->next = nullptr;
    seg->count = 0;
    if (last) {
      last->next = seg;
    } else {
      first = seg;
    }
    last = seg;
  }
  return last;
}

void dbSelection::add(oid_t oid) {
  segment* seg = lastWithRoom();
  seg->rows[seg->count++] = oid;
  count += 1;
}

// Copies in chunks that fill the last segment first: with 1000 identifiers in it and n = 100, 24
// go there and 76 into a new segment.
void dbSelection::add(const oid_t* oids, nat4 n) {
  while (n != 0) {
    segment* seg = lastWithRoom();
    nat4 k = std::min<nat4>(n, segmentSize - seg->count);
    std::copy(oids, oids + k, seg->rows + seg->count);
    seg->count += k;
    count += k;
    oids += k;
    n -= k;
  }
}

// Each segment is freed through segment::operator delete, so the first one freed can become the
// thread's spare.
void dbSelection::reset() {
  while (segment* seg = first) {
    first = seg->next;
    delete seg;
  }
  first = last = curr = nullptr;
  count = 0;
  pos = 0;
}

// Takes over other's segments without copying; other is left empty, while this selection's curr
// and pos are untouched.
void dbSelection::append(dbSelection& other) {
  if (other.first == nullptr) return;
  if (last) {
    last->next = other.first;
    other.first->prev = last;
  } else {
    first = other.first;
  }
  last = other.last;
  count += other.count;
  other.first = other.last = other.curr = nullptr;
  other.count = 0;
  other.pos = 0;
}

// Swapping each segment's links together with first and last turns the chain around; curr and pos
// are not adjusted.
void dbSelection::reverse() {
  for (segment* seg = first; seg != nullptr;) {
    segment* next = seg->next;
    std::swap(seg->next, seg->prev);
    for (nat4 i = 0, j = seg->count - 1; i < j; i++, j--) std::swap(seg->rows[i], seg->rows[j]);
    seg = next;
  }
  std::swap(first, last);
}

// ---- dbAnyCursor

dbAnyCursor::dbAnyCursor(dbTableDescriptor& desc, dbCursorType type, byte* object)
    : db(desc.database == dbTableDescriptor::everyDatabase() ? nullptr : desc.database),
      table(&desc),
      access(type),
      defaultAccess(type),
      record(object) {}

dbAnyCursor::~dbAnyCursor() { delete[] seenBitmap; }

// A cursor without a database takes its table's, which must be one real database; a cursor bound
// to another database switches to that database's own descriptor for the same table, which must
// exist.
void dbAnyCursor::bindToDatabase() {
  if (db == nullptr) {
    db = table->database;
    dbCheck(db != nullptr && db != dbTableDescriptor::everyDatabase());
  } else if (table->database != db) {
    dbTableDescriptor* own = db->findTable(table);
    dbCheck(own != nullptr);
    table = own;
  }
}

// Binds first, since every later step uses db. Access, the limit and the bitmap are kept.
void dbAnyCursor::reset() {
  bindToDatabase();
  unlink();
  selection.reset();
  skipDuplicates = false;
  wholeTable = false;
  currentOid = 0;
  updating = false;
}

// Update cursors need the exclusive lock, view-only cursors the shared one; a failure to open or
// lock fails dbCheck.
void dbAnyCursor::beginTransaction() {
  dbCheck(db->isOpen());
  dbCheck(db->beginTransaction(access == dbForUpdate ? dbDatabase::dbExclusiveLock : dbDatabase::dbSharedLock));
}

// Once linked, the context reaches the cursor through transactionEnded, relocate and rowChanged.
void dbAnyCursor::linkToThread() {
  dbDatabaseThreadContext* ctx = db->getThreadContext();
  dbCheck(ctx != nullptr);
  ctx->cursors.link(this);
}

// The count comes from the table's row, so getNumberOfRecords is right although the selection
// holds no segments.
void dbAnyCursor::selectWholeTable() {
  const byte* tableRow = db->getRow(table->tableId);
  firstOid = wordAt(tableRow, tableFirstRow);
  lastOid = wordAt(tableRow, tableLastRow);
  selection.count = wordAt(tableRow, tableRowCount);
  wholeTable = true;
}

// A fetch happens only when there is a first record.
int dbAnyCursor::finishSelect() {
  if (gotoFirst() && fetchOnMove) fetch();
  return static_cast<int>(selection.count);
}

// reset binds the database that beginTransaction needs, so the order of these steps matters.
int dbAnyCursor::select() {
  access = defaultAccess;
  reset();
  beginTransaction();
  selectWholeTable();
  linkToThread();
  return finishSelect();
}

// parameterBase is visible, through getParameterBase, only while db->select runs and is cleared
// afterwards.
int dbAnyCursor::select(dbQuery& query, dbCursorType type, void* base) {
  access = type;
  reset();
  parameterBase = base;
  db->select(this, query);
  parameterBase = nullptr;
  return finishSelect();
}

int dbAnyCursor::select(const char* condition) {
  dbQuery query(condition);
  return select(query, defaultAccess);
}

// walked restarts here because it counts the steps of one walk for the loop check in gotoNext.
bool dbAnyCursor::gotoFirst() {
  if (wholeTable) {
    currentOid = firstOid;
    walked = 0;
  } else {
    selection.curr = selection.first;
    selection.pos = 0;
    currentOid = selection.first ? selection.first->rows[0] : 0;
    if (selection.first) warmAhead(selection.first, 0);
  }
  return currentOid != 0;
}

bool dbAnyCursor::gotoLast() {
  if (wholeTable) {
    currentOid = lastOid;
  } else {
    selection.curr = selection.last;
    selection.pos = selection.last ? selection.last->count - 1 : 0;
    currentOid = selection.last ? selection.last->rows[selection.pos] : 0;
  }
  return currentOid != 0;
}

// A selection from an index lists records in key order, which is not the
// order they lie in: reading them one after another waits for memory twice a
// record (its index entry, then the record). Moving to position pos of a
// segment, the cursor requests the record fetchAhead places on (at the start
// of a segment every record up to there) and the index entries fetchAhead
// further still, so that those waits overlap.
void dbAnyCursor::warmAhead(const dbSelection::segment* seg, nat4 pos) const {
  // Positions 1 to fetchAhead are requested when a segment is entered, then one further record per
  // move. Tracing fetchAhead = 16: at pos 0, index entries 17 to 32 and records 1 to 16 are
  // requested; at pos 5, entry 37 and record 21. Requests never cross into the next segment.
  nat4 first = pos == 0 ? 1 : pos + fetchAhead, last = pos + fetchAhead;
  for (nat4 i = first + fetchAhead; i <= last + fetchAhead && i < seg->count; i++) db->prefetchEntry(seg->rows[i]);
  for (nat4 i = first; i <= last && i < seg->count; i++) db->prefetch(seg->rows[i]);
}

bool dbAnyCursor::gotoNext() {
  if (!wholeTable) {
    dbSelection::segment* seg = selection.curr;
    if (seg == nullptr) return false;
    // At the end of the last segment pos goes back to the last identifier, so repeated calls keep
    // returning false and the current record stays.
    if (++selection.pos == seg->count) {
      if (seg->next == nullptr) {
        selection.pos -= 1;
        return false;
      }
      selection.curr = seg = seg->next;
      selection.pos = 0;
    }
    currentOid = seg->rows[selection.pos];
    warmAhead(seg, selection.pos);
    return true;
  }
  if (currentOid != 0) {
    oid_t next = db->followingRow(dbTableOf(db->getRow(table->tableId)), currentOid);
    // Rows may come and go while the cursor walks, but no walk passes more
    // rows than there are objects: a list that does runs in a loop.
    if (++walked > db->getCurrentIndexSize()) db->corrupted(table->tableId, "is a table whose row list runs in a loop");
    if (next != 0) {
      currentOid = next;
      return true;
    }
  }
  return false;
}

void dbAnyCursor::fetch() {
  // fetchPlan copies the stored row into the object and returns false when the row's texts or
  // arrays do not lie inside it.
  if (!table->fetchPlan.fetch(record, db->getRow(currentOid, table->storedFixedSize))) {
    db->corrupted(currentOid, "names a text or an array outside itself");
  }
}

bool dbAnyCursor::add(oid_t oid) {
  // Returns false as soon as the limit is reached, even by the identifier just added: with
  // maxRecords 1 the first add stores its identifier and stops the search. A duplicate is skipped
  // and the search goes on.
  if (selection.count >= maxRecords) return false;
  if (skipDuplicates) {
    if (isMarked(oid)) return true;
    mark(oid);
  }
  selection.add(oid);
  return selection.count < maxRecords;
}

bool dbAnyCursor::add(const oid_t* oids, nat4 n) {
  if (skipDuplicates) {
    for (nat4 i = 0; i < n; i++) {
      if (!add(oids[i])) return false;
    }
    return true;
  }
  if (selection.count >= maxRecords) return false;
  // Without the duplicate check only the room left is copied: with 9 of 10 taken and n = 5, one
  // identifier is added and false is returned.
  selection.add(oids, std::min(n, maxRecords - selection.count));
  return selection.count < maxRecords;
}

// The bitmap is cleared even when the limit leaves no room for duplicates:
// a graph walk marks the records it rejects with it, and must not meet the
// marks of an earlier select, nor walk a cycle without any.
void dbAnyCursor::prepareDuplicateCheck() {
  // While a check is already on, the bitmap is not cleared again.
  if (skipDuplicates) return;
  skipDuplicates = maxRecords >= 2;
  // One bit per identifier of the current index, rounded up to whole words: 100 identifiers need 4
  // words. The bitmap only ever grows.
  nat4 words = (db->getCurrentIndexSize() + 31) / 32;
  if (seenBitmapWords < words) {
    delete[] seenBitmap;
    seenBitmap = new nat4[words];
    seenBitmapWords = words;
  }
  memset(seenBitmap, 0, words * sizeof(nat4));
}

void dbAnyCursor::mark(oid_t oid) {
  // An identifier beyond the bitmap, from an index grown since it was prepared, is neither marked
  // nor reported as marked.
  if (seenBitmap != nullptr && oid / 32 < seenBitmapWords) seenBitmap[oid / 32] |= 1u << (oid % 32);
}

bool dbAnyCursor::isMarked(oid_t oid) const {
  return seenBitmap != nullptr && oid / 32 < seenBitmapWords && (seenBitmap[oid / 32] >> (oid % 32)) & 1;
}

void dbAnyCursor::at(oid_t oid) {
  reset();
  beginTransaction();
  linkToThread();
  currentOid = oid;
  add(oid);
  if (fetchOnMove) fetch();
}

namespace {
// Clears a cursor's updating flag however the operation ends.
struct UpdatingScope {
  bool& flag;
  // The flag is true only while updateRecord or removeRecord runs, and is cleared even when they
  // throw.
  explicit UpdatingScope(bool& f) : flag(f) { flag = true; }
  ~UpdatingScope() { flag = false; }
};
}  // namespace

void dbAnyCursor::update() {
  dbCheck(access == dbForUpdate && currentOid != 0);
  UpdatingScope scope(updating);
  db->updateRecord(currentOid, table, record);
}

// The neighbour is chosen before the record is removed, while it still belongs to the table's row
// list and to the selection.
void dbAnyCursor::removeCurrent() {
  dbCheck(access == dbForUpdate && currentOid != 0);
  UpdatingScope scope(updating);
  oid_t removed = currentOid;
  if (wholeTable) {
    const dbRecord* rec = reinterpret_cast<dbRecord*>(db->getRow(removed));
    oid_t next = db->followingRow(dbTableOf(db->getRow(table->tableId)), removed);
    // Removing the last row moves back to its predecessor, read from the record before removal, or
    // empties the walk when it was also the first row.
    if (next == 0) {
      if (removed == firstOid) {
        currentOid = firstOid = lastOid = 0;
      } else {
        currentOid = lastOid = rec->prev;
      }
    } else {
      currentOid = next;
      if (removed == firstOid) firstOid = next;
    }
  } else if (dbSelection::segment* seg = selection.curr) {
    // A segment left empty is unlinked and freed, and the cursor moves to the next segment's first
    // identifier, else the previous one's last.
    seg->count -= 1;
    if (seg->count == 0) {
      dbSelection::segment* next = seg->next;
      dbSelection::segment* prev = seg->prev;
      (prev ? prev->next : selection.first) = next;
      (next ? next->prev : selection.last) = prev;
      delete seg;
      if (next != nullptr) {
        selection.curr = next;
        selection.pos = 0;
        currentOid = next->rows[0];
      } else if (prev != nullptr) {
        selection.curr = prev;
        selection.pos = prev->count - 1;
        currentOid = prev->rows[selection.pos];
      } else {
        selection.curr = nullptr;
        selection.pos = 0;
        currentOid = 0;
      }
    } else if (selection.pos < seg->count) {
      // The identifiers after pos move down one place; count has already been decremented, so
      // seg->count - pos is exactly how many follow the removed one.
      memmove(seg->rows + selection.pos, seg->rows + selection.pos + 1,
              (seg->count - selection.pos) * sizeof(oid_t));
      currentOid = seg->rows[selection.pos];
    } else {
      // The removed identifier was the segment's last, so the cursor steps back to the one before
      // it.
      selection.pos -= 1;
      currentOid = seg->rows[selection.pos];
    }
  } else {
    currentOid = 0;
  }
  db->removeRecord(table, removed);
  // The new current record is fetched only after the removal, so the object shows the record's
  // present state.
  if (currentOid != 0) fetch();
}

void dbAnyCursor::relocate(byte* oldBase, size_t oldSize, std::ptrdiff_t delta) {
  // A fetched object points into the mapping; when it moves, those pointers are shifted by delta.
  if (currentOid != 0 && record != nullptr) table->columns->relocate(record, oldBase, oldSize, delta);
}

// A removed current record leaves the cursor without one; a changed one is refetched unless this
// cursor's own update is writing it.
void dbAnyCursor::rowChanged(oid_t oid, bool removed) {
  if (currentOid != oid) return;
  if (removed) {
    currentOid = 0;
  } else if (!updating && record != nullptr) {
    fetch();
  }
}
