// The state that every process having one database open shares, in the named
// shared memory block "<name>.dm": the lock counters, the commit state and the
// dirty bitmap of the object index, followed by the process-shared primitives
// that stand for the named events of the database and by one slot for every
// process that has the database open.
#pragma once

#include "engine/file_header.h"
#include "engine/sync.h"

class dbDatabaseThreadContext;

// Every field is read and written only inside the global critical section,
// except `users` (read without it by getUserCount) and the dirty bits, which
// only the holder of the write lock sets.
struct dbSharedMonitor {
  int4 globalLockCount;   // kept for the layout; the section itself is globalSection below
  int4 mutatorLockCount;  // likewise for the concurrent writers' section
  int4 readers;           // granted shared locks
  int4 writers;           // granted exclusive locks (0 or 1)
  int4 waitingReaders;    // readers blocked on their slot's readersSemaphore
  int4 waitingWriters;    // writers blocked on their slot's writersSemaphore (an upgrader counts too)
  int4 upgradeWaiting;    // a reader waits on its slot's upgradeSemaphore to become writer
  int4 beginningTransactions;  // threads inside a lock request while delayed commit is on
  int4 backupInProgress;  // always 0 in this system
  int4 uncommittedChanges;     // a thread detached without committing
  int4 currentRoot;       // copy of the header's currentRoot for readers
  int4 commitInProgress;  // a commit is writing the index
  int4 transactionId;     // incremented by every commit and rollback
  nat4 lastDeadlockRecovery;   // kept for the layout: a living holder's lock is never revoked
  nat4 mappingVersion;    // version of the current file mapping, from 1
  int4 users;             // open handles on this database, all processes together
  nat4 writerThreadId;    // thread holding the exclusive lock
  dbDatabaseThreadContext* delayedTransaction;  // kept for the layout; the delayed context is per process
  // A process that could not write the file found a dead writer: until a
  // writer has run recovery, the working index holds its leftovers, so
  // readers read the committed index.
  int4 recoveryNeeded;
  // A flush of the file failed: what the disk holds is unknown, so no commit
  // is reported done until every process has closed and the file is recovered.
  int4 flushFailed;
  int4 grantCursor;       // the slot from which the next writer grant looks for a waiter
  // The space of the file was checked before its first change since it was
  // closed cleanly (dbCheckSpace); no process checks it again while it stays open.
  int4 spaceChecked;
  // Raised whenever what a reader finds through the object index may change:
  // a grant of the exclusive lock or of the writers' section, a root switch,
  // a recovery, a process found dead with changes left. Readers keep what
  // they learnt of the objects (T-tree end keys) only while it stays the same.
  nat8 changeCount;
  nat4 dirtyIndexPages[dbDirtyIndexBitmapBytes / 4];  // bit per 1024 identifiers

  bool isDirty(oid_t oid) const { return (dirtyIndexPages[oid >> 15] >> ((oid >> 10) & 31)) & 1; }
  void setDirty(oid_t oid) { dirtyIndexPages[oid >> 15] |= 1u << ((oid >> 10) & 31); }
  void clearDirty(oid_t oid) { dirtyIndexPages[oid >> 15] &= ~(1u << ((oid >> 10) & 31)); }
};

// The named kernel objects of a database, as process-shared primitives.
struct dbSharedSync {
  dbSharedMutex globalSection;   // "%s.cs": guards every monitor field
  dbSharedMutex mutatorSection;  // "%s.mcs": serialises writers in concurrent-update mode
  dbSharedEvent backupCompletedEvent;  // "%s.bce"
  dbSharedEvent delayedCommitStopTimerEvent;  // "%s.dce"

  // Only the process that initialises the shared state calls this.
  void initialize() {
    globalSection.initialize();
    mutatorSection.initialize();
    backupCompletedEvent.initialize();
    delayedCommitStopTimerEvent.initialize();
  }
};

// What one process that has the database open holds and waits for. The lock
// counters of the monitor are always the sums of these over the slots, so
// that whoever finds a process dead can take back exactly what it had. Its
// three semaphores stand for "%s.ws", "%s.rs" and "%s.us": a grant is made to
// a slot and signalled on that slot's semaphore, so that a grant is never
// handed to a process that is gone; the signal only wakes the waiter, which
// takes the grant from the slot's grant counters. A slot is free when pid is
// 0; while it is taken, its process holds the slot's byte of the lock file
// (dbProcessLock), which the kernel releases when the process dies.
struct dbProcessSlot {
  int4 pid;
  int4 accessMode;      // the mode its handle was opened in
  int4 user;            // counted in the monitor's users
  int4 readers;         // shared locks held by its threads
  int4 writers;         // the exclusive lock (0 or 1)
  int4 waitingReaders;
  int4 waitingWriters;  // an upgrade counts here too
  int4 upgradeWaiting;
  int4 committing;      // a thread of it is between the root switch and the end of a commit
  int4 mutator;         // a thread of it holds the concurrent writers' section
  int4 pendingChanges;  // it released its lock with changes left for a later commit (precommit)
  // Those changes were discarded before any commit stored them (a dead
  // process's leftovers were recovered, or another thread rolled back): its
  // next commit, precommit or exclusive lock reports it, and clears this.
  int4 pendingLost;
  int4 beginning;       // its share of the monitor's beginningTransactions
  // Grants made to its waiting threads and not taken up yet. A grant is
  // counted here, in the same section as the counters above, before its
  // semaphore is signalled: a waiter that finds it here goes on even when
  // the granter died before the signal.
  int4 readerGrants;
  int4 writerGrants;
  int4 upgradeGrants;
  dbSharedSemaphore writersSemaphore;
  dbSharedSemaphore readersSemaphore;
  dbSharedSemaphore upgradeSemaphore;

  void initialize(int4 processId, int4 mode) {
    pid = processId;
    accessMode = mode;
    user = readers = writers = waitingReaders = waitingWriters = upgradeWaiting = 0;
    committing = mutator = pendingChanges = pendingLost = beginning = 0;
    readerGrants = writerGrants = upgradeGrants = 0;
    writersSemaphore.initialize();
    readersSemaphore.initialize();
    upgradeSemaphore.initialize();
  }
};

constexpr int dbMaxProcessSlots = 256;

// The whole shared block.
struct dbSharedBlock {
  dbSharedMonitor monitor;
  dbSharedSync sync;
  dbProcessSlot processSlots[dbMaxProcessSlots];
};
