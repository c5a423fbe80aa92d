// dbDatabase: the handle of one database, a single file mapped into memory as
// a whole and shared with every other process that opens the same name.
//
// Units implementing it:
//   database.cpp     open, close, error reporting, new-file geometry
//   transaction.cpp  object index access, commit, rollback, crash recovery
//   allocator.cpp    bitmap space allocation and file growth
//   lock.cpp         thread contexts, the lock protocol, delayed commit
//   schema.cpp       stored table definitions
//   record.cpp       insert, update and remove of rows
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/allocator.h"
#include "engine/exception.h"
#include "engine/file_header.h"
#include "engine/hash_table_additions.h"
#include "engine/held_state.h"
#include "engine/list.h"
#include "engine/mapped_file.h"
#include "engine/monitor.h"
#include "engine/sync.h"
#include "engine/table_record.h"
#include "engine/thread_pool.h"
#include "engine/ttree_insert_queue.h"
#include "engine/ttree_key_cache.h"
#include "engine/types.h"

class dbTableDescriptor;
class dbFieldDescriptor;
class dbAnyCursor;
class dbQuery;
class dbQueryCompiler;

// A cursor as the transaction machinery sees it: linked into its thread's
// context while it holds records of the running transaction.
class dbCursorLink : public dbL2List {
 public:
  virtual ~dbCursorLink() = default;
  // The transaction ended: the cursor forgets its records and unlinks itself.
  virtual void transactionEnded() = 0;
  // The mapping moved by delta: pointers of the fetched object into the old
  // mapping [oldBase, oldBase + oldSize] move with it.
  virtual void relocate(byte* oldBase, size_t oldSize, std::ptrdiff_t delta) = 0;
  // Row oid was updated (removed false) or removed.
  virtual void rowChanged(oid_t oid, bool removed) = 0;
};

// Per thread and per database: the thread's lock state and its cursors.
class dbDatabaseThreadContext : public dbL2List {
 public:
  bool readAccess = false;     // holds the shared lock
  bool writeAccess = false;    // holds the exclusive lock
  bool mutatorLocked = false;  // holds the concurrent writers' section
  bool commitDelayed = false;  // its commit was handed to the delayed-commit thread
  bool removeContext = false;  // delete once the delayed commit is done
  int4 transactionId = 0;      // the monitor's transactionId recorded by precommit
  nat4 threadId;               // the thread that created the context
  dbL2List cursors;            // dbCursorLinks of the running transaction
  dbQueryCompiler* compiler = nullptr;  // this thread's query compiler, made on first use
  nat8 writeGrants = 0;  // times the thread was granted the exclusive lock
  nat8 changeCount = 0;  // the monitor's changeCount when its transaction began
  dbHeldState<dbTtreeInsertQueue> treeInserts;       // rows held back from T-trees
  dbHeldState<dbHashTableAdditions> hashAdditions;  // items added to hash tables one by one

  dbDatabaseThreadContext() : threadId(dbGetThreadId()) {}
  ~dbDatabaseThreadContext();
  dbQueryCompiler& getCompiler();
  // The T-tree end keys of this thread's transaction, made on first use: a
  // writer's for one hold of the exclusive lock, a reader's for as long as
  // nothing changed (the two kinds of stamp never meet).
  dbTtreeKeyCache& getTreeKeys() {
    if (treeKeys == nullptr) treeKeys = std::make_unique<dbTtreeKeyCache>();
    treeKeys->renew(writeAccess ? writeGrants << 1 : changeCount << 1 | 1);
    return *treeKeys;
  }

 private:
  std::unique_ptr<dbTtreeKeyCache> treeKeys;
};

class dbDatabase {
 public:
  enum dbAccessType : nat1 {
    accessReadOnly = 0,
    accessReadWrite = 1,
    accessConcurrentRead = 2,  // reads the committed state while others write
    accessConcurrentUpdate = 3,
  };
  enum { dbMaxScanThreads = 64 };
  enum dbDetachFlags { commitOnDetach = 1, destroyContextOnDetach = 2 };
  // Modes of beginTransaction.
  enum dbLockType { dbSharedLock = 0, dbExclusiveLock = 1, dbUpdateLockInOperation = 2 };

  static constexpr nat4 dbDefaultInitFileSize = 1024 * 1024;
  static constexpr nat4 dbDefaultExtensionQuantum = 4 * 1024 * 1024;
  static constexpr nat4 dbDefaultInitIndexSize = 64 * 1024;

  // Nothing is opened. scanThreads 0 means the number of processors; it is
  // never more than dbMaxScanThreads.
  dbDatabase(nat1 accessMode = accessReadWrite, nat4 initialFileSize = dbDefaultInitFileSize,
             nat4 extensionQuantum = dbDefaultExtensionQuantum, nat4 initialIndexSize = dbDefaultInitIndexSize,
             int scanThreads = 1);
  // Does not close an open database.
  virtual ~dbDatabase();
  dbDatabase(const dbDatabase&) = delete;
  dbDatabase& operator=(const dbDatabase&) = delete;

  // The one reporting point of engine errors: prints the message on the
  // standard error stream, then returns for classes 0, 1, 4, 10 and 11 and
  // throws dbException for every other class.
  virtual void handleError(dbErrorClass error, const char* msg = nullptr, int arg = 0);

  // Opens the database `name` stored in `fileName` (default: name + ".rvd").
  // waitLockTimeout is in milliseconds, dbWaitForever for no limit;
  // commitDelay in seconds, 0 for immediate commits. Returns true when usable;
  // otherwise the reason went through handleError.
  bool open(const char* name, const char* fileName = nullptr, nat4 waitLockTimeout = dbWaitForever,
            nat4 commitDelay = 0);
  // Commits this thread's work and releases everything; the handle may be opened again.
  void close();
  bool isOpen() const { return opened; }
  // Open handles of all processes together, read without locking.
  int getUserCount() const { return monitor ? monitor->users : 0; }

  // ---- Transactions (transaction.cpp)
  void commit();
  // Releases the lock without committing; a later commit stores the changes.
  void precommit();
  void rollback();

  // ---- Threads (lock.cpp)
  // Gives the calling thread a context; every thread but the opening one
  // attaches before its first transaction.
  void attach();
  void detach(int flags = commitOnDetach | destroyContextOnDetach);

  // Set before open: a stored table may lose fields its declaration dropped.
  bool allowColumnRemoval = false;

  nat1 getAccessMode() const { return accessMode; }
  int getScanThreads() const { return scanThreads; }
  const char* getName() const { return databaseName.c_str(); }
  const char* getFileName() const { return fileName.c_str(); }
  dbTableDescriptor* getTables() const { return tables; }

  // ---- Object index (transaction.cpp). Read access takes no lock. What it
  // reads is checked: an object that is not what the link to it says, or
  // that does not lie in the mapping, is damage of the file, reported as
  // DatabaseCorrupted naming the object, before anything is read or written
  // through it.
  // Address of a record; its entry must be a used entry with marker 0.
  byte* getRow(oid_t oid);
  // getRow for a row of a table whose rows' fixed part is fixedSize bytes:
  // a shorter record is damage.
  byte* getRow(oid_t oid, nat4 fixedSize);
  // Address of an object of any kind.
  byte* get(oid_t oid);
  // Address of an object that must be of the kind marker names: an index
  // structure that reaches an object of another kind is damaged, and is
  // refused before it is followed or written through.
  byte* get(oid_t oid, nat4 marker);
  // Reports the damage that an access met at object oid (DatabaseCorrupted,
  // "object <oid> <what>"); does not return.
  [[noreturn]] void corrupted(oid_t oid, const char* what);
  // Ask the processor for an object's index entry, or for the object itself
  // (its first cache line, and the one `at` bytes in) without waiting for it,
  // so that lookups issue the memory accesses of one step together instead of
  // one after another. They only hint: any identifier is harmless, one
  // outside the index is ignored, and nothing is checked or counted. The
  // index is loaded as getRow loads it (acquire): another thread of the
  // process that begins a transaction may point it at the array a commit
  // has just refreshed, whose entries must be read after that refresh.
  void prefetchEntry(oid_t oid) const {
    if (oid < currentIndexSize.load(std::memory_order_acquire)) {
      __builtin_prefetch(currentIndex.load(std::memory_order_acquire) + oid);
    }
  }
  void prefetch(oid_t oid, size_t at = 0) const {
    if (oid >= currentIndexSize.load(std::memory_order_acquire)) return;
    nat4 entry = currentIndex.load(std::memory_order_acquire)[oid];
    if (dbIsFreeEntry(entry)) return;
    const byte* object = baseAddress + (entry & ~dbFlagsMask);
    __builtin_prefetch(object);
    if (at != 0) __builtin_prefetch(object + at);
  }
  // The record for writing, moved first when it is shared with the committed state.
  byte* putRow(oid_t oid);
  // The record for writing with a new size; keeps its next and prev words.
  byte* putRow(oid_t oid, size_t newSize);
  // putRow for index objects of every kind (size from the marker).
  byte* put(oid_t oid);
  oid_t allocateId(int n = 1);
  void freeId(oid_t oid, int n = 1);
  oid_t allocateObject(dbObjectMarker marker);
  void freeObject(oid_t oid);
  // Points oid at the object that entry (its space and marker) holds, and
  // frees the space oid had: at once when private to the transaction, at
  // commit when shared with the committed state.
  void reassign(oid_t oid, nat4 entry);
  // Called before any change: marks the file dirty at the first one.
  void setDirty();
  // True when oid is shared with the committed state (must be copied to change).
  bool isCommitted(oid_t oid) const {
    return oid < committedIndexSize && index[0][oid] == index[1][oid];
  }
  // Size of object oid, whose entry is given: from the marker, or the
  // record's first word; an object that does not lie in the mapping is damage.
  nat4 getObjectSize(oid_t oid, nat4 entry) const;

  // ---- Space (allocator.cpp)
  // New space of size bytes; when oid is not 0 the object is copied there and
  // its entry follows it.
  offs_t allocate(size_t size, oid_t oid = 0);
  void deallocate(offs_t pos, size_t size);
  // Makes private every bitmap page covering the space, without changing a bit.
  void cloneBitmap(offs_t pos, size_t size);
  // Makes the file at least size bytes long.
  void extend(offs_t size);
  // Commits the calling thread's work, then overwrites with zeros, under the
  // exclusive lock, whatever the file holds in space that no object uses
  // (earlier copies of changed records, removed ones), and flushes: what
  // they held can no longer be read from the file. Costs a pass over the
  // bitmaps and writes only the free space that is not zero yet.
  void clearFreeSpace();

  // ---- Locks (lock.cpp)
  // Returns false when the file cannot be mapped, or when the request was
  // refused (LockTimeout, Deadlock, ChangesDiscarded) by a handleError that
  // does not throw.
  bool beginTransaction(dbLockType mode);
  void endTransaction(dbDatabaseThreadContext* ctx);
  dbDatabaseThreadContext* getThreadContext() { return threadContext.get(); }
  // The calling thread's state for its hold of the exclusive lock (one of
  // its context's dbHeldState members), or null when it holds no such lock.
  template <class State>
  State* heldState(dbHeldState<State> dbDatabaseThreadContext::*member) {
    dbDatabaseThreadContext* ctx = threadContext.get();
    return ctx == nullptr ? nullptr : (ctx->*member).of(ctx->writeAccess, ctx->writeGrants);
  }

  // ---- Schema and rows (schema.cpp, record.cpp)
  bool loadSchema(bool create);
  void initializeMetatable();
  void linkTable(dbTableDescriptor* table, oid_t tableId);
  dbTableDescriptor* findTable(dbTableDescriptor* desc);
  // Forgets every bound table (close): copies are deleted, static
  // descriptors not fixed to a database are free for the next open.
  void unbindTables();
  oid_t addNewTable(dbTableDescriptor* desc);
  // Rewrites a table record from the descriptor, keeping its rows.
  void updateTableDescriptor(dbTableDescriptor* desc, oid_t tableId);
  // Rewrites a changed table record and converts every row to the new layout.
  // False for a damaged table: a row that does not fit the layout stored for
  // it, or more rows in the list than the table counts.
  bool convertRecords(oid_t tableId, dbTableDescriptor* desc);

  // Rows (record.cpp). The table must be bound to this database.
  oid_t insertRecord(dbTableDescriptor* table, const void* object);
  void updateRecord(oid_t oid, dbTableDescriptor* table, const void* object);
  void removeRecord(dbTableDescriptor* table, oid_t oid);
  // A new row of size bytes appended to the table's row list.
  oid_t allocateRow(oid_t tableId, size_t size);
  void freeRow(oid_t tableId, oid_t oid);
  // The row after oid in the row list of table (its table record as this
  // transaction reads it), 0 after the last. The list ends at the table's
  // lastRow whatever that row's next says: an append writes the committed
  // last row's next in place, so a transaction that reads the committed
  // state may find there a row that state does not hold.
  oid_t followingRow(const dbTable* table, oid_t oid) {
    return oid == table->lastRow ? 0 : reinterpret_cast<dbRecord*>(getRow(oid))->next;
  }
  // Counts a row that a walk of table tableId's whole row list meets, left
  // of the rows its table record counts being still to come: a list that
  // runs past them is damage.
  void countRow(oid_t tableId, nat4& left) {
    if (left-- == 0) corrupted(tableId, "is a table whose row list runs past its row count");
  }

  // ---- Index upkeep of rows (index_upkeep.cpp)
  // Puts the row into every index of the table; rows is the hash growth limit.
  void insertIntoIndices(dbTableDescriptor* table, oid_t oid, nat4 rows);
  // Takes the row out of every index (changedOnly: only of the fields marked
  // ChangedByUpdate), reading the keys from the row as it is stored now.
  void removeFromIndices(dbTableDescriptor* table, oid_t oid, bool changedOnly);
  // Puts an updated row back into the indices of the fields marked ChangedByUpdate.
  void insertIntoChangedIndices(dbTableDescriptor* table, oid_t oid);
  // Creates and drops indices to follow the declaration; false when that is
  // not allowed to this process.
  bool updateIndices(dbTableDescriptor* table, bool create);
  // Drops the indices named in a stored field entry.
  void dropIndices(oid_t hashTable, oid_t tTree);

  // ---- Selection (query/select.cpp): fills the cursor from the query,
  // compiling it for the cursor's table when needed.
  void select(dbAnyCursor* cursor, dbQuery& query);
  // The threads of the parallel scan.
  dbThreadPool& getThreadPool();

  // Tells the calling thread's cursors that a row changed or went away.
  void notifyCursors(oid_t oid, bool removed);
  // Moves the fetched objects of the calling thread's cursors after the
  // mapping moved from oldBase by delta.
  void relocateCursors(byte* oldBase, size_t oldSize, std::ptrdiff_t delta);

  dbSharedMonitor* getMonitor() const { return monitor; }
  dbFileHeader* getHeader() const { return header; }
  oid_t* getCurrentIndex() const { return currentIndex; }
  nat4 getCurrentIndexSize() const { return currentIndexSize; }
  byte* getBaseAddress() const { return baseAddress; }

 protected:
  // ---- database.cpp
  void initializeFile(nat4 indexSize, nat4 fileSize);
  // Checks a mapped header before anything reads through it.
  bool validateHeader();
  bool prepareNewFile(nat8& fileSize);
  void releaseSharedObjects();
  // Closes the file and the shared block; the last process also removes the
  // shared block and the lock file.
  void leaveSharedObjects();
  // Inside the global section at close: nobody, alive or dead, is changing
  // the working index, so the file may be marked clean.
  bool workingIndexIsClean();
  // Part of the names of the shared objects that tells this database file
  // from every other one of the same database name, and the mode that those
  // objects take: the file's. A writable open creates a missing file here,
  // for its owner only. Returns 0, or the error (EACCES, EPERM) with which
  // the file refused this account the access that the access mode needs;
  // nothing is created then.
  int fileIdentity(std::string& identity, dbObjectMode& mode) const;
  void reportFileError(const char* msg, int errorCode);
  std::string mappingName(nat4 version) const;
  // Brings this process up to the monitor's mapping version (run at the start
  // of every lock request). Returns false when the file cannot be mapped.
  bool updateMapping();
  // Takes the new base address after a (re)map.
  void setBaseAddress(byte* base);

  // ---- transaction.cpp
  // The entry of object oid, which must be a used one naming an object that
  // lies inside the mapping (get's checks), and the object's size in size.
  nat4 usedEntry(oid_t oid, nat4& size);
  // Before the first change of a file that was closed cleanly, and so was
  // opened without a check of its objects: the allocator is about to hand
  // out space, which must really be free (dbCheckSpace). Damage is reported
  // as DatabaseCorrupted and nothing is changed. Once per open file.
  void checkSpaceBeforeFirstChange();
  // Adopts the monitor's roots for a transaction just granted.
  void refreshTransactionIndex();
  // Frees the space of object oid, whose identifier stays taken: at once
  // when private to the transaction, at commit when shared with the
  // committed state.
  void releaseSpace(oid_t oid);
  // Before the hold of the exclusive lock ends with the transaction going
  // on or committed: places the rows held back from T-trees and rewrites the
  // hash chains that many additions scattered.
  void placeHeldBack();
  void commitNow(dbDatabaseThreadContext* ctx);
  // A flush failed: no process commits until the file is recovered at the next open.
  void failFlush();
  // Inside the exclusive lock: drops the thread's transaction as a crash
  // would, and releases the lock.
  void discardTransaction(dbDatabaseThreadContext* ctx);
  // After the working index was put back: forgets what this process learnt
  // in the dropped transaction and counts it as ended.
  void forgetTransaction();
  void recovery();
  void restoreTablesConsistency();
  // Inside the global section, the working index put back to the committed
  // one: changes that processes left for a later commit are gone, and each
  // such process is marked to be told (dbProcessSlot::pendingLost).
  void losePendingChanges();
  // Whether this process was so marked; clears the mark.
  bool changesWereDiscarded();
  // Reports ChangesDiscarded after giving back ctx's lock: the process's
  // changes are no longer in the working index.
  void failDiscarded(dbDatabaseThreadContext* ctx);
  // Commit and rollback go on only when one of these holds.
  bool hasTransactionToEnd(dbDatabaseThreadContext* ctx) const;

  // ---- lock.cpp
  // How often a waiting lock request looks for processes that died.
  static constexpr nat4 dbLivenessInterval = 100;
  // Enters the global critical section; when its holder died inside it, the
  // dead are taken back and the counters summed anew from the slots.
  void enterGlobal();
  void leaveGlobal() { sync->globalSection.unlock(); }
  // This process's slot in the shared block, taken by open and given back
  // by close, inside the global section. takeProcessSlot returns null, or
  // why the slot cannot be had: all are taken, or a living process has the
  // database open in an access mode that cannot share it with this one.
  const char* takeProcessSlot();
  void releaseProcessSlot();
  // Inside the global section: takes back what every dead process held and
  // hands the lock on. True when one was found.
  bool reapDeadProcesses();
  void reclaimSlot(int slot);
  // Grants the lock to the waiters that may have it now.
  void handOnLock();
  template <class Eligible, class Grant>
  void grantTo(int4 wanted, Eligible eligible, Grant grant);
  void grantWriter();
  void grantReaders();
  // Inside the global section: the monitor's root follows the one the
  // header names, this process mapping the file first when it has not yet.
  // Used when a process died after its root switch: the root it switched to
  // is the committed one.
  void followCommittedRoot();
  // Inside the global section, holding the exclusive lock or the writers'
  // section: discards what a dead process left in the working index.
  void recoverIfNeeded();
  // Inside the global section: what readers find may change (see changeCount).
  void countChange() { monitor->changeCount += 1; }
  // Maps the file at its actual size when it is longer than the mapping: a
  // process that died while growing it may not have told the header.
  void followFileSize();
  // Maps the file anew at newSize under the next mapping version, moving the
  // calling thread's cursors with the mapping.
  void remapFile(size_t newSize, const char* failure);
  // Enters the concurrent writers' section; when its holder died there,
  // discards what it left in the working index first. False, after
  // reporting LockTimeout, when a living holder kept it for waitLockTimeout.
  bool enterMutatorSection();
  // Waits on a lock semaphore until one of the slot's grants is there; a
  // request that waitLockTimeout ends first is withdrawn from the counters
  // by `withdraw` and fails with LockTimeout: false (see lock.cpp).
  template <class Withdraw>
  bool waitForGrant(dbSharedSemaphore& semaphore, int4& grants, Withdraw withdraw);
  // True, after dropping ctx's claim on the lock and reporting LockRevoked,
  // when ctx believes it holds the exclusive lock but another thread has been
  // recorded as writer since: the lock was taken over after a time-out.
  bool lockRevoked(dbDatabaseThreadContext* ctx);
  // ctx's commit has been handed to the delayed-commit thread and is not done yet.
  bool commitIsDelayed(dbDatabaseThreadContext* ctx);
  // Hands ctx's commit to the delayed-commit thread.
  void delayCommit(dbDatabaseThreadContext* ctx);
  void startDelayedCommitThread(nat4 delay);
  void stopDelayedCommitThread();
  static void delayedCommitProc(void* arg);
  void delayedCommit();

  // Construction parameters.
  nat1 accessMode;
  nat4 initialFileSize;
  nat4 extensionQuantum;
  nat4 initialIndexSize;
  int scanThreads;

  // The mapping. Every stored offset is relative to baseAddress.
  dbMappedFile file;
  byte* baseAddress = nullptr;
  dbFileHeader* header = nullptr;
  // The index members are shared by the threads of the process: a reader
  // granted while another thread of it still reads may refresh them, and what
  // they point to was written by the thread that committed last. Atomic, so
  // that whoever follows one of them sees the array it names whole.
  std::atomic<oid_t*> index[2] = {nullptr, nullptr};
  std::atomic<oid_t*> currentIndex = nullptr;
  std::atomic<nat4> committedIndexSize = 0;
  std::atomic<nat4> currentIndexSize = 0;
  nat4 mappingVersion = 0;  // the version this process has mapped; 0 = none yet

  // Allocation state of this process.
  struct dbLocation {
    offs_t pos;
    size_t size;
    dbLocation* next;
  };
  oid_t currRBitmapPage = dbBitmapId;  // cursor of record requests
  nat4 currRBitmapOffs = 0;
  oid_t currPBitmapPage = dbBitmapId;  // cursor of page requests
  nat4 currPBitmapOffs = 0;
  std::vector<dbBitmapPageHint> bitmapPageHints;  // per bitmap page id
  dbLocation* reservedChain = nullptr;  // space chosen but not yet marked

  std::atomic<bool> modified = false;  // shared by the threads of the process
  bool opened = false;
  std::string databaseName;
  std::string fileName;
  std::string sharedName;  // the database name and the file's identity: names the shared objects
  nat4 waitLockTimeout = dbWaitForever;

  // Shared state of all processes.
  dbProcessLock processLock;
  dbSharedMemory sharedMemory;
  dbSharedMonitor* monitor = nullptr;
  dbSharedSync* sync = nullptr;
  dbProcessSlot* processSlots = nullptr;
  int slotIndex = -1;  // this process's slot, -1 when it has none
  // Threads of this process that are granted together after another process
  // grew the file would otherwise remap at once.
  dbMutex mappingMutex;

  dbTableDescriptor* tables = nullptr;
  oid_t updatedRecordId = 0;  // the row being updated, 0 outside an update
  // Rows whose inverse references are being removed, innermost first; the
  // entries live on the removing thread's stack.
  struct dbVisitedRecord {
    oid_t oid;
    dbVisitedRecord* next;
  };
  dbVisitedRecord* visitedRecords = nullptr;

  // ---- record.cpp
  void insertInverseReference(dbFieldDescriptor* fd, oid_t referrer, oid_t target);
  void removeInverseReference(dbFieldDescriptor* fd, oid_t referrer, oid_t target);
  void removeInverseReferences(dbTableDescriptor* table, oid_t oid);

  // Threads.
  dbThreadContext<dbDatabaseThreadContext> threadContext;
  dbMutex threadContextsMutex;
  dbL2List threadContexts;

  // Delayed commit.
  nat4 commitDelay = 0;
  nat4 commitTimeout = 0;
  nat4 commitTimerStarted = 0;
  bool stopDelayedCommitThreadFlag = false;
  // The context whose commit is delayed. Kept per process: the address means
  // nothing in another process, whose delayed-commit thread must never see it.
  dbDatabaseThreadContext* delayedTransaction = nullptr;
  dbMutex delayedCommitStartTimerMutex;
  dbMutex delayedCommitStopTimerMutex;
  dbPrivateEvent delayedCommitStartTimerEvent;
  dbPrivateEvent commitThreadSyncEvent;
  dbThread commitThread;

  dbThreadPool threadPool;

  // ---- allocator.cpp
  // A search of the bitmap pages for `quanta` free quanta, from `page` at
  // byte `offs`; `carried` is the free run ending where the scan stands.
  struct dbSpaceSearch {
    nat8 quanta;
    bool pageRequest;  // starts on a 4096-byte boundary
    oid_t page;
    nat4 offs;
    nat8 carried;
    offs_t found;
  };
  // Scans up to and including lastPage, stopping at the first missing bitmap
  // page. True with `found`, `page` and `offs` set when the space is free.
  bool findFreeSpace(dbSpaceSearch& search, oid_t lastPage);
  // findFreeSpace for the copy of a bitmap page outside its own area: a free
  // page in an area whose bitmap page is private already, or holds another
  // free page for its own copy. Gives up after a few areas passed over.
  bool findPageWithoutChain(dbSpaceSearch& search, oid_t lastPage);
  // Whether the area that bitmap page `page` serves has a free page, not
  // reserved, other than the one at `taken`.
  bool holdsAnotherFreePage(oid_t page, offs_t taken);
  // Takes the space found and returns its offset.
  offs_t placeObject(const dbSpaceSearch& search, oid_t oid);
  // Grows the used area at the first missing bitmap page, where search stopped.
  offs_t growUsedArea(const dbSpaceSearch& search, oid_t oid);
  // Sets or clears count bits from quantum first on, making the pages private.
  void markQuanta(nat8 first, nat8 count, bool used);
  // Drops what the searches learnt about the bitmap pages.
  void forgetSpaceHints();
  void moveObject(oid_t oid, offs_t pos, size_t size);
  bool isReserved(offs_t pos, size_t size) const;
};
