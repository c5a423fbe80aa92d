// Thread contexts, the database lock shared by all processes, and the
// delayed commit.
//
// Lock states of a context: none -> shared -> exclusive (upgrade) -> none, and
// none -> exclusive -> shared (while committing) -> none. The counters live in
// the shared monitor and change only inside the global critical section; a
// blocked request sleeps on a shared semaphore, which is signalled only by the
// thread that granted the lock on the sleeper's behalf, so a woken sleeper
// finds the counters already set for it. Readers yield to waiting writers.
#include <unistd.h>

#include <algorithm>

#include "engine/database.h"
#include "engine/fault_injection.h"
#include "engine/query/compiler.h"

dbDatabaseThreadContext::~dbDatabaseThreadContext() { delete compiler; }

dbQueryCompiler& dbDatabaseThreadContext::getCompiler() {
  if (compiler == nullptr) compiler = new dbQueryCompiler();
  return *compiler;
}

void dbDatabase::attach() {
  if (threadContext.get() != nullptr) return;
  auto* ctx = new dbDatabaseThreadContext();
  {
    dbCriticalSection cs(threadContextsMutex);
    threadContexts.link(ctx);
  }
  threadContext.set(ctx);
}

void dbDatabase::detach(int flags) {
  dbDatabaseThreadContext* ctx = threadContext.get();
  if (ctx == nullptr) return;
  if (flags & commitOnDetach) {
    commit();
  } else {
    enterGlobal();
    monitor->uncommittedChanges = 1;
    leaveGlobal();
    precommit();
  }
  if (flags & destroyContextOnDetach) {
    bool deleteNow = true;
    if (commitDelay != 0) {
      dbCriticalSection cs(delayedCommitStopTimerMutex);
      if (ctx->commitDelayed) {
        ctx->removeContext = true;  // the delayed-commit thread deletes it
        deleteNow = false;
      }
    }
    if (deleteNow) {
      dbCriticalSection cs(threadContextsMutex);
      delete ctx;
    }
  }
  threadContext.set(nullptr);
}

// Resets every cursor of ctx (each unlinks itself).
static void endCursors(dbDatabaseThreadContext* ctx) {
  while (!ctx->cursors.isEmpty()) static_cast<dbCursorLink*>(ctx->cursors.next)->transactionEnded();
}

// ---- Process slots
//
// Every lock counter of the monitor is the sum of the same counter over the
// process slots, and both change together inside the global section. A
// process found dead (its slot byte of the lock file is free) is taken back
// out of every counter, the changes it may have left in the working index are
// discarded, and the lock passes on to whoever waits.

void dbDatabase::enterGlobal() {
  if (!sync->globalSection.lock()) return;
  // Its holder died inside the section: the counters may be half changed.
  // The slots of the living are right, so the sums are taken anew from them
  // once the dead are gone.
  reapDeadProcesses();
  dbSharedMonitor& m = *monitor;
  m.readers = m.writers = m.waitingReaders = m.waitingWriters = m.upgradeWaiting = m.users = 0;
  for (int i = 0; i < dbMaxProcessSlots; i++) {
    const dbProcessSlot& s = processSlots[i];
    if (s.pid == 0) continue;
    m.readers += s.readers;
    m.writers += s.writers;
    m.waitingReaders += s.waitingReaders;
    m.waitingWriters += s.waitingWriters;
    m.upgradeWaiting += s.upgradeWaiting;
    m.users += s.user;
  }
  handOnLock();
}

// Concurrent-update writers change the working index holding only the
// writers' section, not the exclusive lock: a process that reads the working
// index (read-only mode) or writes it under the exclusive lock (read-write
// mode) beside them would read their uncommitted changes or write into
// their transaction. Concurrent readers read the committed index and go
// with either kind.
static bool accessModesMix(int a, int b) {
  auto concurrentUpdate = [](int mode) { return mode == dbDatabase::accessConcurrentUpdate; };
  auto working = [](int mode) { return mode == dbDatabase::accessReadOnly || mode == dbDatabase::accessReadWrite; };
  return !(concurrentUpdate(a) && working(b)) && !(working(a) && concurrentUpdate(b));
}

const char* dbDatabase::takeProcessSlot() {
  enterGlobal();
  reapDeadProcesses();
  const char* refused = nullptr;
  for (int i = 0; i < dbMaxProcessSlots && refused == nullptr; i++) {
    if (processSlots[i].pid != 0 && !accessModesMix(processSlots[i].accessMode, accessMode)) {
      refused = accessMode == accessConcurrentUpdate
                    ? "Database is open in read-only or read-write mode by another process: "
                      "concurrent update cannot share it"
                    : "Database is open in concurrent-update mode by another process: "
                      "read-only and read-write modes cannot share it";
    }
  }
  for (int i = 0; i < dbMaxProcessSlots && refused == nullptr; i++) {
    if (processSlots[i].pid == 0 && processLock.holdSlot(i)) {
      processSlots[i].initialize(getpid(), accessMode);
      slotIndex = i;
      break;
    }
  }
  leaveGlobal();
  if (refused == nullptr && slotIndex < 0) refused = "Failed to open database monitor";
  return refused;
}

void dbDatabase::releaseProcessSlot() {
  if (slotIndex < 0) return;
  dbProcessSlot& s = processSlots[slotIndex];
  if (s.user) monitor->users -= 1;
  s.pid = 0;
  s.user = 0;
  processLock.releaseSlot(slotIndex);
  slotIndex = -1;
}

bool dbDatabase::reapDeadProcesses() {
  bool reaped = false;
  for (int i = 0; i < dbMaxProcessSlots; i++) {
    if (i != slotIndex && processSlots[i].pid != 0 && !processLock.slotIsAlive(i)) {
      reclaimSlot(i);
      reaped = true;
    }
  }
  if (reaped) handOnLock();
  return reaped;
}

void dbDatabase::reclaimSlot(int i) {
  dbProcessSlot& s = processSlots[i];
  dbSharedMonitor& m = *monitor;
  m.readers -= s.readers;
  m.writers -= s.writers;
  m.waitingReaders -= s.waitingReaders;
  m.waitingWriters -= s.waitingWriters;
  if (s.upgradeWaiting) m.upgradeWaiting = 0;
  if (s.user) m.users -= 1;
  if (s.beginning) __atomic_sub_fetch(&m.beginningTransactions, s.beginning, __ATOMIC_SEQ_CST);
  if (s.writers && m.writerThreadId != 0) m.writerThreadId = 0;
  bool leftChanges = s.writers || s.committing || s.pendingChanges;
  bool heldWritersSection = s.mutator;
  if (s.committing) {
    // It died after its root switch: readers go on from the root it committed.
    m.commitInProgress = 0;
    followCommittedRoot();
  }
  s.pid = 0;
  s.user = 0;
  if (!leftChanges) return;
  countChange();
  if (heldWritersSection) {
    // The writers' section passes to its next holder as taken over from the
    // dead, and that holder recovers the file before it writes.
    followCommittedRoot();
    return;
  }
  m.recoveryNeeded = 1;
  // A process inside a transaction still reads and writes the working index:
  // the recovery waits for the next one granted the exclusive lock.
  if (m.writers == 0 && m.readers == 0) recoverIfNeeded();
}

void dbDatabase::followCommittedRoot() {
  try {
    if (header == nullptr && !updateMapping()) return;  // the next writer's recovery sets it
  } catch (const dbException&) {
    return;  // a file that cannot be mapped: likewise
  }
  monitor->currentRoot = header->currentRoot;
}

void dbDatabase::recoverIfNeeded() {
  if (!monitor->recoveryNeeded || (accessMode != accessReadWrite && accessMode != accessConcurrentUpdate)) return;
  if (!updateMapping()) return;
  recovery();
  monitor->currentRoot = header->currentRoot;
  monitor->commitInProgress = 0;
  monitor->recoveryNeeded = 0;
  monitor->transactionId += 1;
}

void dbDatabase::handOnLock() {
  dbSharedMonitor& m = *monitor;
  if (m.writers != 0) return;
  if (m.upgradeWaiting && m.readers == 1) {
    grantTo(m.upgradeWaiting, [](dbProcessSlot& s) { return s.upgradeWaiting != 0; },
            [&](dbProcessSlot& s) {
              s.upgradeWaiting = 0;
              s.waitingWriters -= 1;
              s.readers -= 1;
              s.writers = 1;
              m.upgradeWaiting = 0;
              m.waitingWriters -= 1;
              m.readers = 0;
              m.writers = 1;
              s.upgradeGrants += 1;
              dbFaultPoint("lock.grantMade");
              s.upgradeSemaphore.signal();
            });
  } else if (m.readers == 0 && m.waitingWriters > m.upgradeWaiting) {
    grantWriter();
  } else if (m.waitingWriters == 0 && m.waitingReaders != 0) {
    grantReaders();
  }
}

template <class Eligible, class Grant>
void dbDatabase::grantTo(int4 wanted, Eligible eligible, Grant grant) {
  if (wanted == 0) return;
  int4 start = monitor->grantCursor;
  for (int k = 0; k < dbMaxProcessSlots; k++) {
    int i = (start + k) % dbMaxProcessSlots;
    dbProcessSlot& s = processSlots[i];
    if (s.pid != 0 && eligible(s)) {
      monitor->grantCursor = (i + 1) % dbMaxProcessSlots;
      grant(s);
      return;
    }
  }
}

void dbDatabase::grantWriter() {
  dbSharedMonitor& m = *monitor;
  grantTo(m.waitingWriters, [](dbProcessSlot& s) { return s.waitingWriters > s.upgradeWaiting; },
          [&](dbProcessSlot& s) {
            s.waitingWriters -= 1;
            s.writers = 1;
            m.waitingWriters -= 1;
            m.writers = 1;
            s.writerGrants += 1;
            dbFaultPoint("lock.grantMade");
            s.writersSemaphore.signal();
          });
}

void dbDatabase::grantReaders() {
  dbSharedMonitor& m = *monitor;
  for (int i = 0; i < dbMaxProcessSlots; i++) {
    dbProcessSlot& s = processSlots[i];
    if (s.pid == 0 || s.waitingReaders == 0) continue;
    int4 n = s.waitingReaders;
    s.readers += n;
    s.waitingReaders = 0;
    m.readers += n;
    m.waitingReaders -= n;
    s.readerGrants += n;
    dbFaultPoint("lock.grantMade");
    s.readersSemaphore.signal(n);
  }
}

// Waits on a semaphore of this process's slot until one of the slot's
// `grants` is there, and takes it. The signal only wakes the waiter: a grant
// whose granter died before signalling is found all the same. The wait wakes
// at a bounded interval to take back the locks of processes that died,
// whatever the time-out. A holder that is alive keeps its lock however long
// it holds it, stopped or slow: nothing it writes later could be kept out of
// the next holder's transaction. So when waitLockTimeout passes first,
// `withdraw` takes the request back out of the counters, inside the section,
// and the request fails with LockTimeout, having changed nothing.
template <class Withdraw>
bool dbDatabase::waitForGrant(dbSharedSemaphore& semaphore, int4& grants, Withdraw withdraw) {
  nat4 waitStart = dbGetTickCount();
  while (true) {
    nat4 slice = dbLivenessInterval;
    if (waitLockTimeout != dbWaitForever) {
      nat4 waited = dbGetTickCount() - waitStart;
      slice = std::min(slice, waited < waitLockTimeout ? waitLockTimeout - waited : 0);
    }
    bool signalled = semaphore.wait(slice);
    enterGlobal();
    if (grants == 0) reapDeadProcesses();
    if (grants != 0) {
      grants -= 1;
      // A signal that came after the wait ended belongs to this grant: it
      // must not wake a later wait for nothing.
      if (!signalled) semaphore.wait(0);
      leaveGlobal();
      return true;
    }
    if (waitLockTimeout != dbWaitForever && dbGetTickCount() - waitStart >= waitLockTimeout) {
      withdraw();
      handOnLock();  // requests behind this one may go on without it
      leaveGlobal();
      handleError(LockTimeout);
      return false;
    }
    leaveGlobal();
  }
}

bool dbDatabase::lockRevoked(dbDatabaseThreadContext* ctx) {
  enterGlobal();
  bool revoked = ctx->writeAccess && monitor->writerThreadId != ctx->threadId;
  leaveGlobal();
  if (!revoked) return false;
  // The counters belong to the new holder now, and its recovery discarded
  // this transaction's changes: forget both without touching the monitor.
  endCursors(ctx);
  ctx->readAccess = ctx->writeAccess = false;
  modified = false;
  currRBitmapPage = currPBitmapPage = dbBitmapId;
  currRBitmapOffs = currPBitmapOffs = 0;
  handleError(LockRevoked);
  return true;
}

bool dbDatabase::enterMutatorSection() {
  // A living holder keeps the section however long it holds it.
  dbSharedMutex::TryResult entered = sync->mutatorSection.lockWithin(waitLockTimeout);
  if (entered == dbSharedMutex::busy) {
    handleError(LockTimeout);
    return false;
  }
  bool tookOverFromDead = entered == dbSharedMutex::takenFromDead;
  enterGlobal();
  processSlots[slotIndex].mutator = 1;
  countChange();
  if (tookOverFromDead) {
    // The previous writer died inside its transaction (or its commit): what
    // it left in the working index must not become part of ours.
    monitor->recoveryNeeded = 1;
  }
  try {
    recoverIfNeeded();
  } catch (...) {  // a failed remap: neither section may stay held
    processSlots[slotIndex].mutator = 0;
    leaveGlobal();
    sync->mutatorSection.unlock();
    throw;
  }
  leaveGlobal();
  return true;
}

bool dbDatabase::beginTransaction(dbLockType mode) {
  dbDatabaseThreadContext* ctx = threadContext.get();
  dbCheck(ctx != nullptr);
  bool delayed = commitDelay != 0 && mode != dbUpdateLockInOperation;
  if (delayed) {
    dbCriticalSection cs(delayedCommitStopTimerMutex);
    // Every process counts here, each under its own mutex: hence atomic.
    __atomic_add_fetch(&monitor->beginningTransactions, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&processSlots[slotIndex].beginning, 1, __ATOMIC_SEQ_CST);
    if (delayedTransaction == ctx && ctx->commitDelayed) {
      // Take the pending commit back: the transaction continues.
      delayedTransaction = nullptr;
      ctx->commitDelayed = false;
      nat4 elapsed = (dbGetTickCount() - commitTimerStarted) / 1000;
      commitTimeout = elapsed < commitTimeout ? commitTimeout - elapsed : 0;
      sync->delayedCommitStopTimerEvent.signal();
    }
  }
  // The thread counts in beginningTransactions until its lock is granted,
  // however the request ends.
  struct Beginning {
    dbDatabase* db;  // null when not counted
    void leave() {
      if (db == nullptr) return;
      dbCriticalSection cs(db->delayedCommitStopTimerMutex);
      __atomic_sub_fetch(&db->monitor->beginningTransactions, 1, __ATOMIC_SEQ_CST);
      __atomic_sub_fetch(&db->processSlots[db->slotIndex].beginning, 1, __ATOMIC_SEQ_CST);
      db = nullptr;
    }
    ~Beginning() { leave(); }
  } beginning{delayed ? this : nullptr};
  auto wakeDelayedCommit = [this] {
    if (commitDelay != 0) sync->delayedCommitStopTimerEvent.signal();
  };
  dbProcessSlot& own = processSlots[slotIndex];

  if (accessMode == accessConcurrentUpdate && mode != dbUpdateLockInOperation) {
    if (!ctx->mutatorLocked) {
      if (!enterMutatorSection()) return false;
      ctx->mutatorLocked = true;
    }
  } else if (mode != dbSharedLock) {
    if (!ctx->writeAccess) {
      dbCheck(accessMode == accessReadWrite || accessMode == accessConcurrentUpdate);
      enterGlobal();
      reapDeadProcesses();
      if (ctx->readAccess) {
        if (monitor->writers != 0) {  // a reader and a writer at once: the counters are broken
          leaveGlobal();
          dbThrowInternalError();
        }
        if (monitor->readers == 1) {
          monitor->writers = 1;
          monitor->readers = 0;
          own.readers -= 1;
          own.writers = 1;
          leaveGlobal();
        } else if (monitor->upgradeWaiting) {
          leaveGlobal();
          handleError(Deadlock);
          return false;
        } else {
          monitor->upgradeWaiting = 1;
          monitor->waitingWriters += 1;
          own.upgradeWaiting = 1;
          own.waitingWriters += 1;
          leaveGlobal();
          wakeDelayedCommit();
          bool granted = waitForGrant(own.upgradeSemaphore, own.upgradeGrants, [&] {
            own.upgradeWaiting = 0;
            own.waitingWriters -= 1;
            monitor->upgradeWaiting = 0;
            monitor->waitingWriters -= 1;
          });
          if (!granted) return false;
        }
      } else if (monitor->writers == 0 && monitor->readers == 0) {
        monitor->writers = 1;
        own.writers = 1;
        leaveGlobal();
      } else {
        monitor->waitingWriters += 1;
        own.waitingWriters += 1;
        leaveGlobal();
        wakeDelayedCommit();
        bool granted = waitForGrant(own.writersSemaphore, own.writerGrants, [&] {
          own.waitingWriters -= 1;
          monitor->waitingWriters -= 1;
        });
        if (!granted) return false;
      }
      enterGlobal();
      monitor->writerThreadId = ctx->threadId;
      ctx->writeAccess = true;
      ctx->writeGrants += 1;
      countChange();
      try {
        recoverIfNeeded();
      } catch (...) {
        leaveGlobal();
        endTransaction(ctx);
        throw;
      }
      leaveGlobal();
      // A new transaction must not build on changes that are gone; a
      // commit's or rollback's own request looks for itself.
      if (mode != dbUpdateLockInOperation && changesWereDiscarded()) {
        failDiscarded(ctx);
        return false;
      }
    } else if (lockRevoked(ctx)) {
      return false;
    }
  } else if (!ctx->readAccess && !ctx->writeAccess) {
    enterGlobal();
    reapDeadProcesses();
    if (monitor->writers != 0 || monitor->waitingWriters != 0) {
      monitor->waitingReaders += 1;
      own.waitingReaders += 1;
      leaveGlobal();
      wakeDelayedCommit();
      bool granted = waitForGrant(own.readersSemaphore, own.readerGrants, [&] {
        own.waitingReaders -= 1;
        monitor->waitingReaders -= 1;
      });
      if (!granted) return false;
    } else {
      monitor->readers += 1;
      own.readers += 1;
      leaveGlobal();
    }
    ctx->readAccess = true;
  }

  if (mode == dbUpdateLockInOperation) return true;
  beginning.leave();
  if (!updateMapping()) {
    endTransaction(ctx);
    return false;
  }
  refreshTransactionIndex();
  return true;
}

void dbDatabase::endTransaction(dbDatabaseThreadContext* ctx) {
  endCursors(ctx);
  bool consistent = true;
  dbProcessSlot& own = processSlots[slotIndex];
  enterGlobal();
  // A lock that a waiter took over after a time-out is no longer counted
  // here: it is not given back twice.
  if (ctx->writeAccess && own.writers != 0) {
    own.writers = 0;
    monitor->writers -= 1;
    monitor->writerThreadId = 0;
    consistent = monitor->writers == 0 && !monitor->upgradeWaiting;
  } else if (ctx->readAccess && !ctx->writeAccess && own.readers != 0) {
    own.readers -= 1;
    monitor->readers -= 1;
  }
  handOnLock();
  leaveGlobal();
  ctx->readAccess = false;
  ctx->writeAccess = false;
  if (ctx->mutatorLocked) {
    ctx->mutatorLocked = false;
    enterGlobal();
    own.mutator = 0;
    leaveGlobal();
    sync->mutatorSection.unlock();
  }
  dbCheck(consistent);
}

// Visits the calling thread's cursors; f may unlink the one it is given.
template <class F>
static void forEachCursor(dbDatabaseThreadContext* ctx, F f) {
  if (ctx == nullptr) return;
  for (dbL2List* link = ctx->cursors.next; link != &ctx->cursors;) {
    dbL2List* next = link->next;
    f(static_cast<dbCursorLink*>(link));
    link = next;
  }
}

void dbDatabase::notifyCursors(oid_t oid, bool removed) {
  forEachCursor(threadContext.get(), [&](dbCursorLink* c) { c->rowChanged(oid, removed); });
}

void dbDatabase::relocateCursors(byte* oldBase, size_t oldSize, std::ptrdiff_t delta) {
  forEachCursor(threadContext.get(), [&](dbCursorLink* c) { c->relocate(oldBase, oldSize, delta); });
}

// ---- Delayed commit

void dbDatabase::startDelayedCommitThread(nat4 delay) {
  dbCriticalSection cs(delayedCommitStartTimerMutex);
  commitDelay = commitTimeout = delay;
  stopDelayedCommitThreadFlag = false;
  commitThreadSyncEvent.reset();
  commitThread.start(delayedCommitProc, this);
  commitThreadSyncEvent.wait(delayedCommitStartTimerMutex);
}

void dbDatabase::stopDelayedCommitThread() {
  sync->delayedCommitStopTimerEvent.signal();
  {
    dbCriticalSection cs(delayedCommitStartTimerMutex);
    stopDelayedCommitThreadFlag = true;
    delayedCommitStartTimerEvent.signal();
  }
  commitThread.join();
  commitDelay = 0;
}

void dbDatabase::delayedCommitProc(void* arg) { static_cast<dbDatabase*>(arg)->delayedCommit(); }

bool dbDatabase::commitIsDelayed(dbDatabaseThreadContext* ctx) {
  if (commitDelay == 0) return false;
  dbCriticalSection cs(delayedCommitStopTimerMutex);
  return ctx->commitDelayed;
}

void dbDatabase::delayCommit(dbDatabaseThreadContext* ctx) {
  dbCriticalSection start(delayedCommitStartTimerMutex);
  {
    dbCriticalSection stop(delayedCommitStopTimerMutex);
    delayedTransaction = ctx;
    ctx->commitDelayed = true;
  }
  // A stop signal left over from an earlier commit (a lock request that woke
  // the timer twice) must not cut this commit's delay short.
  sync->delayedCommitStopTimerEvent.reset();
  delayedCommitStartTimerEvent.signal();
}

void dbDatabase::delayedCommit() {
  delayedCommitStartTimerMutex.lock();
  commitThreadSyncEvent.signal();
  while (true) {
    bool pending;
    {
      dbCriticalSection cs(delayedCommitStopTimerMutex);
      pending = delayedTransaction != nullptr;
    }
    // A stop request may come while a commit is still pending: do it first.
    if (stopDelayedCommitThreadFlag && !pending) break;
    if (!stopDelayedCommitThreadFlag) {
      delayedCommitStartTimerEvent.wait(delayedCommitStartTimerMutex);
      delayedCommitStartTimerEvent.reset();
    }
    nat4 timeout = 0;
    bool timing = false;
    {
      dbCriticalSection cs(delayedCommitStopTimerMutex);
      if (!stopDelayedCommitThreadFlag && __atomic_load_n(&monitor->beginningTransactions, __ATOMIC_SEQ_CST) == 0) {
        commitTimerStarted = dbGetTickCount();
        timeout = commitTimeout;
        timing = true;
      }
    }
    if (timing) {
      sync->delayedCommitStopTimerEvent.wait(timeout * 1000);
      sync->delayedCommitStopTimerEvent.reset();
    }
    dbCriticalSection cs(delayedCommitStopTimerMutex);
    if (dbDatabaseThreadContext* ctx = delayedTransaction) {
      commitTimeout = commitDelay;
      delayedTransaction = nullptr;
      threadContext.set(ctx);
      commitNow(ctx);
      ctx->commitDelayed = false;
      threadContext.set(nullptr);
      if (ctx->removeContext) {
        dbCriticalSection listLock(threadContextsMutex);
        delete ctx;
      }
    }
  }
  delayedCommitStartTimerMutex.unlock();
}
