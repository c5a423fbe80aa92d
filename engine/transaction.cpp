// Object index access with copy-on-write, identifier allocation, commit,
// rollback and crash recovery.
//
// The committed state is the root named by the header's currentRoot; a
// transaction writes only into the other root's index array and into space
// that the committed bitmaps mark free. The one exception is the `next` word
// of a table's last row, written in place by an append and repaired by
// restoreTablesConsistency after a rollback or a crash.
#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/allocator.h"
#include "engine/database.h"
#include "engine/fault_injection.h"
#include "engine/hash_table.h"
#include "engine/integrity_check.h"
#include "engine/ttree.h"

// ---- Reading

void dbDatabase::corrupted(oid_t oid, const char* what) {
  char text[160];
  snprintf(text, sizeof text, "object %u %s", static_cast<unsigned>(oid), what);
  handleError(DatabaseCorrupted, text);
  dbThrowInternalError();  // a handler that returns cannot go on with it
}

// The checks of every access: an object lies inside the mapping (an object
// of another process's growth may lie beyond the header's size until this
// process maps it, never beyond the mapping) and is of the kind the entry
// says. They cost a few comparisons of values that the access reads anyway.
byte* dbDatabase::getRow(oid_t oid) {
  nat4 entry = oid < currentIndexSize ? currentIndex[oid] : dbFreeHandleMarker;
  size_t mapped = file.getSize();
  if (__builtin_expect((entry & (dbFreeHandleMarker | (dbAllocationQuantum - 1))) != 0 || entry == 0 ||
                           nat8(entry) + sizeof(dbRecord) > mapped,
                       0)) {
    corrupted(oid, "is not a record");
  }
  byte* rec = baseAddress + entry;
  nat4 size = reinterpret_cast<dbRecord*>(rec)->size;
  if (__builtin_expect(size < sizeof(dbRecord) || size > mapped - entry, 0)) corrupted(oid, "is a record past the end of the file");
  return rec;
}

byte* dbDatabase::getRow(oid_t oid, nat4 fixedSize) {
  byte* rec = getRow(oid);
  if (__builtin_expect(reinterpret_cast<dbRecord*>(rec)->size < fixedSize, 0)) corrupted(oid, "is shorter than a row of its table");
  return rec;
}

nat4 dbDatabase::usedEntry(oid_t oid, nat4& size) {
  nat4 entry = oid < currentIndexSize ? currentIndex[oid] : dbFreeHandleMarker;
  if (__builtin_expect(dbIsFreeEntry(entry) || (entry & ~dbFlagsMask) == 0, 0)) corrupted(oid, "is not an object");
  size = getObjectSize(oid, entry);
  return entry;
}

byte* dbDatabase::get(oid_t oid) {
  nat4 size;
  return baseAddress + (usedEntry(oid, size) & ~dbFlagsMask);
}

byte* dbDatabase::get(oid_t oid, nat4 marker) {
  byte* obj = get(oid);
  if (__builtin_expect((currentIndex[oid] & dbFlagsMask) != marker, 0)) corrupted(oid, "is of another kind than its link wants");
  return obj;
}

nat4 dbDatabase::getObjectSize(oid_t oid, nat4 entry) const {
  nat4 marker = entry & dbFlagsMask;
  nat8 offs = entry & ~dbFlagsMask;
  nat8 mapped = file.getSize();
  nat4 size = dbObjectSizeOfMarker[marker];
  if (marker == dbRecordMarker && offs + sizeof(dbRecord) <= mapped) size = reinterpret_cast<dbRecord*>(baseAddress + offs)->size;
  if (__builtin_expect(entry % dbAllocationQuantum != marker || size < (marker == dbRecordMarker ? sizeof(dbRecord) : 1) ||
                           offs + size > mapped,
                       0)) {
    const_cast<dbDatabase*>(this)->corrupted(oid, "lies outside the file");
  }
  return size;
}

// ---- Writing

void dbDatabase::setDirty() {
  if (!header->dirty) {
    if (accessMode == accessReadOnly || accessMode == accessConcurrentRead) {
      handleError(DatabaseReadOnly);
    }
    checkSpaceBeforeFirstChange();
    header->dirty = 1;
    if (int rc = file.flush()) {
      failFlush();
      handleError(FileError, "Failed to flush database file", rc);
    }
  }
  modified = true;
}

void dbDatabase::checkSpaceBeforeFirstChange() {
  if (header->initialized != 1) return;  // a new file: made here, nothing to check yet
  enterGlobal();
  bool checked = monitor->spaceChecked;
  leaveGlobal();
  if (checked) return;
  dbIntegrityReport report = dbCheckSpace(baseAddress, file.getSize());
  if (!report.clean()) handleError(DatabaseCorrupted, report.issues.front().text.c_str());
  enterGlobal();
  monitor->spaceChecked = 1;
  leaveGlobal();
}

byte* dbDatabase::put(oid_t oid) {
  nat4 size;
  nat4 entry = usedEntry(oid, size);
  if (isCommitted(oid)) {
    offs_t pos = entry & ~dbFlagsMask;
    allocate(size, oid);  // copies the object; the entry keeps its marker
    cloneBitmap(pos, size);
    monitor->setDirty(oid);
  }
  return baseAddress + (currentIndex[oid] & ~dbFlagsMask);
}

byte* dbDatabase::putRow(oid_t oid) {
  getRow(oid);  // checks that oid is a record
  return put(oid);
}

byte* dbDatabase::putRow(oid_t oid, size_t newSize) {
  byte* rec = getRow(oid);
  offs_t pos = currentIndex[oid];
  nat4 oldSize = reinterpret_cast<dbRecord*>(rec)->size;
  bool committed = isCommitted(oid);
  if (!committed && oldSize == newSize) return rec;
  offs_t newPos = allocate(newSize);
  dbRecord* oldRec = reinterpret_cast<dbRecord*>(baseAddress + pos);  // the base may have moved
  dbRecord* newRec = reinterpret_cast<dbRecord*>(baseAddress + newPos);
  newRec->size = static_cast<nat4>(newSize);
  newRec->next = oldRec->next;
  newRec->prev = oldRec->prev;
  currentIndex[oid] = newPos;
  if (committed) {
    cloneBitmap(pos, oldSize);
    monitor->setDirty(oid);
  } else {
    deallocate(pos, oldSize);
  }
  return baseAddress + newPos;
}

// ---- Identifiers

oid_t dbDatabase::allocateId(int n) {
  setDirty();
  dbFileHeader::Root& w = header->root[1 - header->currentRoot];
  if (n == 1 && w.freeIdList != 0) {
    oid_t oid = w.freeIdList;
    dbCheck(oid < currentIndexSize && dbIsFreeEntry(currentIndex[oid]));
    w.freeIdList = currentIndex[oid] & ~dbFreeHandleMarker;
    monitor->setDirty(oid);
    return oid;
  }
  if (w.indexSize < currentIndexSize + static_cast<nat4>(n)) {
    nat4 oldSize = w.indexSize;
    nat8 newSize = static_cast<nat8>(oldSize) * 2;
    while (newSize < static_cast<nat8>(oldSize) + n) newSize *= 2;
    if (newSize * sizeof(oid_t) >= (nat8(1) << 32)) handleError(OutOfMemory, nullptr, n);
    offs_t oldPos = w.indexOffset;
    offs_t newPos = allocate(newSize * sizeof(oid_t));
    // allocate may have grown the file; w is in the header, which moved with it.
    dbFileHeader::Root& root = header->root[1 - header->currentRoot];
    memcpy(baseAddress + newPos, currentIndex, currentIndexSize * sizeof(oid_t));
    currentIndex = index[1 - header->currentRoot] = reinterpret_cast<oid_t*>(baseAddress + newPos);
    root.indexOffset = newPos;
    root.indexSize = static_cast<nat4>(newSize);
    deallocate(oldPos, oldSize * sizeof(oid_t));
  }
  oid_t oid = currentIndexSize;
  currentIndexSize += n;
  header->root[1 - header->currentRoot].indexUsed = currentIndexSize;
  return oid;
}

void dbDatabase::freeId(oid_t oid, int n) {
  dbFileHeader::Root& w = header->root[1 - header->currentRoot];
  oid_t head = w.freeIdList;
  for (int i = 0; i < n; i++, oid++) {
    monitor->setDirty(oid);
    currentIndex[oid] = dbFreeHandleMarker | head;
    head = oid;
  }
  w.freeIdList = head;
}

oid_t dbDatabase::allocateObject(dbObjectMarker marker) {
  oid_t oid = allocateId();
  offs_t pos = allocate(dbObjectSizeOfMarker[marker]);
  currentIndex[oid] = pos + marker;
  return oid;
}

void dbDatabase::releaseSpace(oid_t oid) {
  nat4 size;
  nat4 entry = usedEntry(oid, size);
  if (isCommitted(oid)) {
    cloneBitmap(entry & ~dbFlagsMask, size);
  } else {
    deallocate(entry & ~dbFlagsMask, size);
  }
}

void dbDatabase::freeObject(oid_t oid) {
  releaseSpace(oid);
  freeId(oid);
}

void dbDatabase::reassign(oid_t oid, nat4 entry) {
  releaseSpace(oid);
  currentIndex[oid] = entry;
  monitor->setDirty(oid);
}

// ---- Transaction boundaries

void dbDatabase::refreshTransactionIndex() {
  enterGlobal();
  nat4 m = monitor->currentRoot;
  // A reader of the committed state reads the root the header names: the
  // monitor's copy stays on the old root until a commit has refreshed the
  // other array, which is that old root's. While a dead process's leftovers
  // wait for recovery, the working index is not to be read either.
  nat4 working = accessMode == accessConcurrentRead ? header->currentRoot : monitor->recoveryNeeded ? m : 1 - m;
  // Only what changed is written: a reader granted while another thread of
  // this process commits finds the members current, and the committer reads them.
  auto refresh = [](auto& member, auto value) {
    if (member != value) member = value;
  };
  refresh(index[0], reinterpret_cast<oid_t*>(baseAddress + header->root[0].indexOffset));
  refresh(index[1], reinterpret_cast<oid_t*>(baseAddress + header->root[1].indexOffset));
  refresh(currentIndex, index[working].load());
  refresh(currentIndexSize, header->root[working].indexUsed);
  refresh(committedIndexSize, header->root[m].indexUsed);
  if (dbDatabaseThreadContext* ctx = threadContext.get()) ctx->changeCount = monitor->changeCount;
  leaveGlobal();
}

void dbDatabase::placeHeldBack() {
  dbTtree::insertQueued(this);
  dbHashTable::rewriteAdded(this);
}

bool dbDatabase::hasTransactionToEnd(dbDatabaseThreadContext* ctx) const {
  return monitor->uncommittedChanges || ctx->writeAccess || ctx->mutatorLocked ||
         monitor->transactionId == ctx->transactionId;
}

void dbDatabase::commit() {
  dbDatabaseThreadContext* ctx = threadContext.get();
  if (ctx == nullptr || commitIsDelayed(ctx) || lockRevoked(ctx)) return;
  enterGlobal();
  bool mustCommit = modified && !monitor->commitInProgress && hasTransactionToEnd(ctx);
  leaveGlobal();
  if (mustCommit && !ctx->writeAccess) beginTransaction(dbUpdateLockInOperation);
  // Checked once the lock is held: changes left by a precommit may be
  // discarded while the request waits.
  if (changesWereDiscarded()) return failDiscarded(ctx);
  if (!mustCommit) {
    if (ctx->readAccess || ctx->writeAccess || ctx->mutatorLocked) endTransaction(ctx);
    return;
  }
  placeHeldBack();
  // The writers' section of concurrent-update mode can be left only by the
  // thread that entered it, so there the commit is never delayed.
  if (commitDelay != 0 && accessMode != accessConcurrentUpdate) {
    delayCommit(ctx);  // the thread keeps its lock until the delayed commit is done
    return;
  }
  commitNow(ctx);
}

// Calls f(group) for every group of 1024 identifiers below limit whose dirty bit is set.
template <class F>
static void forEachDirtyGroup(dbSharedMonitor* monitor, nat4 limit, F f) {
  nat4 words = (limit + (dbHandlesPerPage * 32) - 1) / (dbHandlesPerPage * 32);
  for (nat4 w = 0; w < words; w++) {
    nat4 bits = monitor->dirtyIndexPages[w];
    while (bits != 0) {
      int b = std::countr_zero(bits);
      bits &= bits - 1;
      oid_t first = (w * 32 + b) * dbHandlesPerPage;
      if (first < limit) f(first);
    }
  }
}

void dbDatabase::commitNow(dbDatabaseThreadContext* ctx) {
  if (monitor->flushFailed) {
    // What the disk holds is unknown since a flush failed: nothing may be
    // committed on top of it until the file is recovered at the next open.
    discardTransaction(ctx);
    handleError(FileError, "Failed to flush database file", EIO);
  }
  nat4 c = header->currentRoot;
  nat4 w = 1 - c;

  // 1. The arrays must end up of equal sizes: give the working root a new
  // shadow of its size; the committed root's array is not used again.
  if (header->root[c].indexSize < header->root[w].indexSize) {
    offs_t newPos = allocate(static_cast<size_t>(header->root[w].indexSize) * sizeof(oid_t));
    offs_t oldPos = header->root[c].indexOffset;
    size_t oldBytes = static_cast<size_t>(header->root[c].indexSize) * sizeof(oid_t);
    header->root[w].shadowIndexOffset = newPos;
    header->root[w].shadowIndexSize = header->root[w].indexSize;
    cloneBitmap(oldPos, oldBytes);
    deallocate(oldPos, oldBytes);
  }

  // 2. Committed versions replaced or freed by this transaction are garbage now.
  oid_t* committed = index[c];
  oid_t* working = currentIndex;
  nat4 committedSize = committedIndexSize;
  nat4 workingSize = currentIndexSize;
  auto freeGarbage = [&](oid_t from, oid_t till) {
    for (oid_t oid = from; oid < till; oid++) {
      nat4 old = committed[oid];
      if (old != working[oid] && !dbIsFreeEntry(old)) deallocate(old & ~dbFlagsMask, getObjectSize(oid, old));
    }
  };
  nat4 lastGroup = committedSize & ~(dbHandlesPerPage - 1);
  forEachDirtyGroup(monitor, lastGroup, [&](oid_t first) { freeGarbage(first, first + dbHandlesPerPage); });
  freeGarbage(lastGroup, committedSize);

  // 3. Everything but the root switch reaches the disk.
  if (int rc = file.flush()) {
    failFlush();
    discardTransaction(ctx);
    handleError(FileError, "Failed to flush database file", rc);
  }
  dbFaultPoint("commit.afterDataFlush");

  // 4. The root switch. Only from here on is the new state committed, so
  // only now does the committer become a reader and let the waiting readers
  // in, to run while it flushes the switch and refreshes the other root. The
  // header fields those readers may look at are set in the same section.
  dbFileHeader::Root& cr = header->root[c];
  dbFileHeader::Root& wr = header->root[w];
  bool sameSize = cr.indexSize == wr.indexSize;
  dbProcessSlot& own = processSlots[slotIndex];
  enterGlobal();
  while (monitor->backupInProgress) {
    leaveGlobal();
    sync->backupCompletedEvent.wait(dbWaitForever);
    enterGlobal();
  }
  header->currentRoot = w;
  countChange();
  monitor->commitInProgress = 1;
  own.committing = 1;
  // A process killed here, inside the section, is taken back from what its
  // slot holds: it must show the commit before it stops showing the
  // exclusive lock, or nobody would repair the roots it leaves half set.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  own.writers = 0;
  own.readers += 1;
  monitor->writers -= 1;
  monitor->readers += 1;
  monitor->writerThreadId = 0;
  ctx->writeAccess = false;
  ctx->readAccess = true;
  if (accessMode == accessConcurrentUpdate) monitor->currentRoot = w;
  // 5. The old committed root becomes the working root.
  cr.indexUsed = workingSize;
  cr.freeIdList = wr.freeIdList;
  if (!sameSize) {
    cr.indexOffset = wr.shadowIndexOffset;
    cr.indexSize = wr.shadowIndexSize;
    cr.shadowIndexOffset = wr.indexOffset;
    cr.shadowIndexSize = wr.indexSize;
  }
  grantReaders();
  leaveGlobal();
  dbFaultPoint("commit.afterRootSwitch");
  int flushError = file.flush();
  if (flushError) failFlush();
  dbFaultPoint("commit.afterSecondFlush");

  // 6. The new working array is refreshed from the committed one.
  if (sameSize) {
    oid_t* target = committed;
    forEachDirtyGroup(monitor, lastGroup, [&](oid_t first) {
      memcpy(target + first, working + first, dbHandlesPerPage * sizeof(oid_t));
      monitor->clearDirty(first);
    });
    memcpy(target + lastGroup, working + lastGroup, (workingSize - lastGroup) * sizeof(oid_t));
  } else {
    memcpy(baseAddress + cr.indexOffset, working, workingSize * sizeof(oid_t));
    for (oid_t g = 0; g < lastGroup; g += dbHandlesPerPage) monitor->clearDirty(g);
  }
  for (oid_t g = lastGroup; g < workingSize; g += dbHandlesPerPage) monitor->clearDirty(g);

  // 7.
  enterGlobal();
  index[c] = reinterpret_cast<oid_t*>(baseAddress + cr.indexOffset);
  modified = false;
  monitor->uncommittedChanges = 0;
  monitor->commitInProgress = 0;
  // Changes every process left for a later commit are stored now.
  for (int i = 0; i < dbMaxProcessSlots; i++) processSlots[i].pendingChanges = 0;
  if (accessMode != accessConcurrentUpdate) monitor->currentRoot = w;
  monitor->transactionId += 1;
  // Last: a process killed before this still shows the commit, and whoever
  // takes it back sets the monitor's root from the header. Were the root
  // left behind, the next writer would write into the committed array.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  own.committing = 0;
  leaveGlobal();
  endTransaction(ctx);
  // The switch is in memory and every process reads it, but whether the
  // disk has it is unknown: the commit is not reported done.
  if (flushError) handleError(FileError, "Failed to flush database file", flushError);
}

void dbDatabase::failFlush() {
  enterGlobal();
  monitor->flushFailed = 1;
  leaveGlobal();
}

void dbDatabase::discardTransaction(dbDatabaseThreadContext* ctx) {
  enterGlobal();
  recovery();
  leaveGlobal();
  forgetTransaction();
  endTransaction(ctx);
}

void dbDatabase::forgetTransaction() {
  currRBitmapPage = currPBitmapPage = dbBitmapId;
  currRBitmapOffs = currPBitmapOffs = 0;
  // Hints learnt in the dropped transaction may hide space it used.
  forgetSpaceHints();
  enterGlobal();
  modified = false;
  losePendingChanges();
  processSlots[slotIndex].pendingLost = 0;  // this process dropped its own
  monitor->transactionId += 1;
  leaveGlobal();
}

void dbDatabase::losePendingChanges() {
  for (int i = 0; i < dbMaxProcessSlots; i++) {
    dbProcessSlot& s = processSlots[i];
    if (s.pid != 0 && s.pendingChanges) {
      s.pendingChanges = 0;
      s.pendingLost = 1;
    }
  }
  monitor->uncommittedChanges = 0;
}

bool dbDatabase::changesWereDiscarded() {
  enterGlobal();
  dbProcessSlot& own = processSlots[slotIndex];
  bool lost = own.pendingLost;
  own.pendingLost = 0;
  leaveGlobal();
  return lost;
}

void dbDatabase::failDiscarded(dbDatabaseThreadContext* ctx) {
  // Nothing of this process is left in the working index: what it would
  // commit now would complete a sequence whose first part is gone.
  modified = false;
  if (ctx->readAccess || ctx->writeAccess || ctx->mutatorLocked) endTransaction(ctx);
  handleError(ChangesDiscarded);
}

void dbDatabase::precommit() {
  dbCheck(accessMode != accessConcurrentUpdate);
  dbDatabaseThreadContext* ctx = threadContext.get();
  // A pending delayed commit keeps the lock until it is done.
  if (ctx != nullptr && !commitIsDelayed(ctx) && (ctx->readAccess || ctx->writeAccess)) {
    if (changesWereDiscarded()) return failDiscarded(ctx);
    ctx->transactionId = monitor->transactionId;
    if (modified) {
      placeHeldBack();  // the transaction goes on under another hold of the lock
      enterGlobal();
      processSlots[slotIndex].pendingChanges = 1;
      leaveGlobal();
    }
    endTransaction(ctx);
  }
}

void dbDatabase::rollback() {
  dbDatabaseThreadContext* ctx = threadContext.get();
  // A pending delayed commit has ended the transaction already: nothing to undo.
  if (ctx == nullptr || commitIsDelayed(ctx)) return;
  dbTtree::dropQueued(this);
  dbHashTable::forgetAdded(this);
  // Changes already discarded leave nothing to undo, nor to report.
  if (changesWereDiscarded()) modified = false;
  if (modified && hasTransactionToEnd(ctx)) {
    if (!ctx->writeAccess) beginTransaction(dbUpdateLockInOperation);
    nat4 c = header->currentRoot;
    nat4 w = 1 - c;
    dbFileHeader::Root& cr = header->root[c];
    dbFileHeader::Root& wr = header->root[w];
    oid_t* source = index[c];
    oid_t* target = reinterpret_cast<oid_t*>(baseAddress + cr.shadowIndexOffset);
    nat4 groups = dbAlign<nat4>(committedIndexSize, dbHandlesPerPage);
    if (groups > cr.shadowIndexSize) groups = cr.shadowIndexSize;
    if (wr.indexOffset == cr.shadowIndexOffset) {
      forEachDirtyGroup(monitor, groups, [&](oid_t first) {
        memcpy(target + first, source + first, dbHandlesPerPage * sizeof(oid_t));
      });
    } else {
      memcpy(target, source, groups * sizeof(oid_t));
    }
    wr.indexSize = cr.shadowIndexSize;
    wr.indexUsed = cr.indexUsed;
    wr.freeIdList = cr.freeIdList;
    wr.indexOffset = cr.shadowIndexOffset;
    index[w] = currentIndex = target;
    for (oid_t g = 0; g < currentIndexSize; g += dbHandlesPerPage) monitor->clearDirty(g);
    currentIndexSize = wr.indexUsed;
    forgetTransaction();
    restoreTablesConsistency();
  }
  if (monitor->users != 0 && (ctx->readAccess || ctx->writeAccess || ctx->mutatorLocked)) endTransaction(ctx);
}

// ---- Recovery

void dbDatabase::recovery() {
  // A process that died growing the file may have left it longer than the
  // header says; the size written back is never smaller than the file.
  followFileSize();
  countChange();
  nat4 c = header->currentRoot;
  nat4 w = 1 - c;
  dbFileHeader::Root& cr = header->root[c];
  dbFileHeader::Root& wr = header->root[w];
  header->fileSize = static_cast<nat4>(file.getSize());
  wr.indexUsed = cr.indexUsed;
  wr.freeIdList = cr.freeIdList;
  wr.indexOffset = cr.shadowIndexOffset;
  wr.indexSize = cr.shadowIndexSize;
  wr.shadowIndexOffset = cr.indexOffset;
  wr.shadowIndexSize = cr.indexSize;
  index[c] = reinterpret_cast<oid_t*>(baseAddress + cr.indexOffset);
  index[w] = reinterpret_cast<oid_t*>(baseAddress + wr.indexOffset);
  oid_t* committed = index[c];
  oid_t* working = index[w];
  for (oid_t oid = 0; oid < cr.indexUsed; oid++) {
    if (working[oid] != committed[oid]) working[oid] = committed[oid];
  }
  for (oid_t g = 0; g < cr.indexSize; g += dbHandlesPerPage) monitor->clearDirty(g);
  currentIndex = working;
  currentIndexSize = committedIndexSize = cr.indexUsed;
  losePendingChanges();
  restoreTablesConsistency();
}

void dbDatabase::restoreTablesConsistency() {
  // Table records: the row list fields at offsets 32 (nRows), 40 (firstRow), 44 (lastRow).
  auto clearLastNext = [this](byte* table) {
    oid_t last = *reinterpret_cast<oid_t*>(table + 44);
    if (last != 0) {
      dbRecord* row = reinterpret_cast<dbRecord*>(getRow(last));
      if (row->next != 0) row->next = 0;
    }
  };
  byte* meta = getRow(dbMetaTableId);
  clearLastNext(meta);
  nat4 n = *reinterpret_cast<nat4*>(meta + 32);
  oid_t table = *reinterpret_cast<oid_t*>(meta + 40);
  for (nat4 i = 0; i < n && table != 0; i++) {
    byte* rec = getRow(table);
    clearLastNext(rec);
    table = reinterpret_cast<dbRecord*>(rec)->next;
  }
}
