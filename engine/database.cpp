#include "engine/database.h"

#include "engine/allocator.h"
#include "engine/integrity_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// ---- Error reporting

// The system's text for an error code, or "unknown error code %u".
static void systemErrorText(int code, char* buf, size_t size) {
  const char* text = strerrordesc_np(code);
  if (text) {
    snprintf(buf, size, "%s", text);
  } else {
    snprintf(buf, size, "unknown error code %u", static_cast<unsigned>(code));
  }
}

void dbDatabase::handleError(dbErrorClass error, const char* msg, int arg) {
  char text[512];
  char sysText[256];
  bool thrown = true;
  switch (error) {
    case NoError:
      return;
    case QueryError:
      fprintf(stderr, "%s in position %d\n", msg, arg);
      return;
    case ArithmeticError:
    case DatabaseOpenError:
    case InconsistentInverseReference:
      snprintf(text, sizeof text, "%s", msg ? msg : "");
      fprintf(stderr, "%s\n", text);
      thrown = error == ArithmeticError;
      break;
    case IndexOutOfRange:
      snprintf(text, sizeof text, "Index %d is out of range", arg);
      fprintf(stderr, "%s\n", text);
      break;
    case FileError:
      systemErrorText(arg, sysText, sizeof sysText);
      snprintf(text, sizeof text, "%s: %s", msg ? msg : "", sysText);
      fprintf(stderr, "%s\n", text);
      break;
    case OutOfMemory:
      snprintf(text, sizeof text, "Not enough memory: failed to allocate %d bytes", arg);
      fprintf(stderr, "%s\n", text);
      break;
    case Deadlock:
      snprintf(text, sizeof text, "Deadlock is caused by upgrading shared locks to exclusive");
      fputs(text, stderr);
      break;
    case NullReference:
      snprintf(text, sizeof text, "Null object reference is accessed");
      fprintf(stderr, "%s\n", text);
      break;
    case LockRevoked:
      snprintf(text, sizeof text, "Lock is revoked by some other client");
      fputs(text, stderr);
      break;
    case FileLimitExceeded:
      return;
    case DatabaseReadOnly:
      snprintf(text, sizeof text, "Attempt to modify readonly database");
      fputs(text, stderr);
      break;
    case LockTimeout:
      snprintf(text, sizeof text, "Lock wait timed out: another client holds the lock");
      fprintf(stderr, "%s\n", text);
      break;
    case DatabaseCorrupted:
      snprintf(text, sizeof text, "Database file was corrupted: %s", msg ? msg : "");
      fprintf(stderr, "%s\n", text);
      break;
    case ChangesDiscarded:
      snprintf(text, sizeof text,
               "Uncommitted changes left for a later commit were discarded: another client's transaction was undone");
      fprintf(stderr, "%s\n", text);
      break;
  }
  if (thrown) throw dbException(error, text, arg);
}

// ---- Construction

dbDatabase::dbDatabase(nat1 mode, nat4 fileSize, nat4 quantum, nat4 indexSize, int threads)
    : accessMode(mode),
      initialFileSize(fileSize),
      extensionQuantum(quantum),
      initialIndexSize(indexSize),
      scanThreads(threads == 0 ? dbGetProcessorCount() : threads) {
  if (scanThreads > dbMaxScanThreads) scanThreads = dbMaxScanThreads;
  if (scanThreads < 1) scanThreads = 1;
}

dbDatabase::~dbDatabase() = default;

std::string dbDatabase::mappingName(nat4 version) const { return databaseName + "." + std::to_string(version); }

void dbDatabase::setBaseAddress(byte* base) {
  if (baseAddress != nullptr && base != baseAddress) {
    std::ptrdiff_t delta = base - baseAddress;
    auto move = [delta](std::atomic<oid_t*>& array) {
      if (oid_t* a = array) array = reinterpret_cast<oid_t*>(reinterpret_cast<byte*>(a) + delta);
    };
    move(index[0]);
    move(index[1]);
    move(currentIndex);
  }
  baseAddress = base;
  header = reinterpret_cast<dbFileHeader*>(base);
}

bool dbDatabase::updateMapping() {
  dbCriticalSection guard(mappingMutex);
  if (monitor->mappingVersion == mappingVersion) return true;
  std::string name = mappingName(monitor->mappingVersion);
  if (mappingVersion != 0) {
    if (int rc = file.setSize(header->fileSize, name.c_str())) {
      handleError(FileError, "Failed to reopen database file", rc);
    }
  } else if (file.open(fileName.c_str(), name.c_str(), accessMode == accessReadOnly || accessMode == accessConcurrentRead, 0) != 0) {
    handleError(DatabaseOpenError, "Failed to open database file");
    return false;
  }
  mappingVersion = monitor->mappingVersion;
  baseAddress = nullptr;  // a fresh mapping: index pointers are set by the transaction start
  setBaseAddress(file.getBase());
  // A file longer than the header says was grown by a process that died
  // before it could tell; recovery takes the size over.
  dbCheck(file.getSize() >= sizeof(dbFileHeader) && file.getSize() >= header->fileSize);
  return true;
}

void dbDatabase::remapFile(size_t newSize, const char* failure) {
  // Only a process that may change the file gets here, and it may hold the
  // global section: the version is raised without entering it again.
  dbCriticalSection guard(mappingMutex);
  mappingVersion = __atomic_add_fetch(&monitor->mappingVersion, 1, __ATOMIC_SEQ_CST);
  byte* oldBase = baseAddress;
  size_t oldSize = file.getSize();
  if (int rc = file.setSize(newSize, mappingName(mappingVersion).c_str())) handleError(FileError, failure, rc);
  if (file.getBase() != oldBase) {
    setBaseAddress(file.getBase());
    relocateCursors(oldBase, oldSize, baseAddress - oldBase);
  }
}

void dbDatabase::followFileSize() {
  size_t actual = file.getFileSize();
  if (actual > file.getSize()) remapFile(actual, "Failed to reopen database file");
}

// ---- Open

// Bytes of an index array of n entries.
static nat8 indexBytes(nat4 n) { return static_cast<nat8>(n) * sizeof(oid_t); }

bool dbDatabase::validateHeader() {
  size_t size = file.getSize();
  bool readOnly = accessMode == accessReadOnly || accessMode == accessConcurrentRead;
  // A file shorter than the header is blank when what it holds is zero (the
  // rest of its mapped page reads as zero; an empty file has no page).
  bool blank = true;
  for (size_t i = 0; i < std::min(size, sizeof(dbFileHeader)) && blank; i++) blank = reinterpret_cast<byte*>(header)[i] == 0;
  if (size < sizeof(dbFileHeader) && !(blank && !readOnly && size != 0)) {
    handleError(DatabaseOpenError, blank ? "Can not open uninitialized file in read only mode"
                                         : "Database file was corrupted: file is shorter than its header");
    return false;
  }
  if (header->currentRoot > 1) {
    handleError(DatabaseOpenError, "Database file was corrupted: invalid root index");
    return false;
  }
  if (header->initialized != 1) {
    if (readOnly) {
      handleError(DatabaseOpenError, "Can not open uninitialized file in read only mode");
      return false;
    }
    // Only an empty file, or one whose initialisation by this engine was cut
    // short, is initialised; anything else is not ours to overwrite. A cut
    // initialisation has handed out no identifier beyond the first objects:
    // a file that has is a database whose flag was damaged.
    bool ours = header->initialized == 0 && header->majorVersion == dbMajorVersion &&
                header->minorVersion == dbMinorVersion && header->root[0].indexUsed <= dbFirstUserId &&
                header->root[1].indexUsed <= dbFirstUserId;
    if (file.getOriginalSize() != 0 && !ours && !blank) {
      handleError(DatabaseOpenError, "Database file was corrupted: not a database file");
      return false;
    }
    return true;
  }
  // Every index array that recovery or a transaction will read must lie in the
  // file. Recovery rebuilds the working root of a dirty file from the
  // committed one, so there only the committed root is checked: a process that
  // died while its transaction outgrew the index leaves the working root
  // larger than the committed root's shadow fields.
  for (int i = 0; i < 2; i++) {
    const dbFileHeader::Root& r = header->root[i];
    if (header->dirty && i != static_cast<int>(header->currentRoot)) continue;
    bool sane = r.indexOffset % dbAllocationQuantum == 0 && r.shadowIndexOffset % dbAllocationQuantum == 0 &&
                r.indexOffset >= sizeof(dbFileHeader) && r.shadowIndexOffset >= sizeof(dbFileHeader) &&
                r.indexOffset + indexBytes(r.indexSize) <= size && r.shadowIndexOffset + indexBytes(r.shadowIndexSize) <= size &&
                r.indexSize >= dbFirstUserId && r.shadowIndexSize >= dbFirstUserId && r.indexUsed >= dbFirstUserId &&
                r.indexUsed <= r.indexSize && r.indexUsed <= r.shadowIndexSize && r.freeIdList < r.indexUsed;
    if (!sane) {
      handleError(DatabaseOpenError, "Database file was corrupted: invalid object index");
      return false;
    }
  }
  // Every commit, rollback and recovery leaves the working root a mirror of
  // the committed one: the same identifiers and free list, each naming the
  // other's array as its shadow. In a clean file a working root that is not
  // would hand out identifiers the committed index never had (or copy a
  // negative length), and would become the committed root at the next
  // commit, its arrays laid over objects.
  const dbFileHeader::Root& committed = header->root[header->currentRoot];
  const dbFileHeader::Root& working = header->root[1 - header->currentRoot];
  if (!header->dirty && !dbRootsMirror(committed, working)) {
    handleError(DatabaseOpenError, "Database file was corrupted: invalid object index");
    return false;
  }
  monitor->currentRoot = header->currentRoot;
  if (header->dirty) {
    if (readOnly) {
      handleError(DatabaseOpenError, "Can not open dirty file in read only moode");
      return false;
    }
  } else if (size != header->fileSize) {
    handleError(DatabaseOpenError, "Database file was corrupted: file size in header differs from actual file size");
    return false;
  }
  return true;
}

// A file to be initialised may be short (left by a start that found too
// little space) or blank and longer than a new file: it becomes at least as
// long as a new file, and the new-file size grows to the length it has, so
// that the header never tells a size smaller than the file. Its entry in the
// folder is made durable before the first flush of the header.
bool dbDatabase::prepareNewFile(nat8& fileSize) {
  if (file.getSize() < fileSize) {
    if (file.setSize(fileSize, mappingName(mappingVersion).c_str()) != 0) {
      handleError(DatabaseOpenError, "Failed to create database file");
      return false;
    }
    setBaseAddress(file.getBase());
  }
  fileSize = file.getSize();
  if (file.syncFolder() != 0) {
    handleError(DatabaseOpenError, "Failed to create database file");
    return false;
  }
  return true;
}

void dbDatabase::initializeFile(nat4 indexSize, nat4 fileSize) {
  memset(header, 0, sizeof(dbFileHeader));
  header->currentRoot = 0;
  monitor->currentRoot = 0;
  header->fileSize = fileSize;
  for (int i = 0; i < 2; i++) {
    dbFileHeader::Root& r = header->root[i];
    r.indexOffset = dbIndexArrayOffset + i * indexSize * sizeof(oid_t);
    r.shadowIndexOffset = dbIndexArrayOffset + (1 - i) * indexSize * sizeof(oid_t);
    r.indexSize = r.shadowIndexSize = indexSize;
    r.indexUsed = dbFirstUserId;
    r.freeIdList = 0;
  }
  header->majorVersion = dbMajorVersion;
  header->minorVersion = dbMinorVersion;

  index[0] = reinterpret_cast<oid_t*>(baseAddress + header->root[0].indexOffset);
  index[1] = reinterpret_cast<oid_t*>(baseAddress + header->root[1].indexOffset);
  oid_t* idx = index[0];
  idx[0] = dbFreeHandleMarker;

  // The bitmap pages follow both index arrays; each describes 524288 bytes of
  // file and so P pages cover themselves and everything in front of them.
  offs_t used = dbIndexArrayOffset + 2 * indexSize * sizeof(oid_t);
  nat4 bitmapPages = (used + dbBytesPerBitmapPage - dbPageSize - 1) / (dbBytesPerBitmapPage - dbPageSize);
  nat4 usedBitmapBytes = (used + bitmapPages * dbPageSize) / (dbAllocationQuantum * 8);
  memset(baseAddress + used, 0xFF, usedBitmapBytes);
  for (nat4 k = 0; k < bitmapPages; k++) idx[dbBitmapId + k] = used + k * dbPageSize + dbPageObjectMarker;
  for (oid_t oid = dbBitmapId + bitmapPages; oid < dbFirstUserId; oid++) idx[oid] = dbFreeHandleMarker;

  currentIndex = idx;
  currentIndexSize = dbFirstUserId;
  committedIndexSize = 0;
  initializeMetatable();

  header->dirty = 1;
  memcpy(index[1], index[0], dbFirstUserId * sizeof(oid_t));
  if (int rc = file.flush()) handleError(FileError, "Failed to flush database file", rc);
  header->initialized = 1;
  if (int rc = file.flush()) handleError(FileError, "Failed to flush database file", rc);
  modified = false;
}

void dbDatabase::releaseSharedObjects() {
  file.close();
  baseAddress = nullptr;
  header = nullptr;
  index[0] = index[1] = currentIndex = nullptr;
  mappingVersion = 0;
  sharedMemory.close();
  monitor = nullptr;
  sync = nullptr;
  processSlots = nullptr;
  processLock.close();
}

bool dbDatabase::open(const char* name, const char* dbFileName, nat4 lockTimeout, nat4 delay) {
  waitLockTimeout = lockTimeout;
  commitDelay = commitTimeout = 0;
  commitTimerStarted = 0;
  opened = false;
  databaseName = name ? name : "";
  fileName = dbFileName ? dbFileName : databaseName + ".rvd";

  // Shared objects are named after the database; a name that cannot be part
  // of a file name cannot name them either.
  bool goodName = !databaseName.empty() && databaseName.find('/') == std::string::npos;
  dbObjectMode objectMode;
  if (goodName) {
    std::string identity;
    if (int rc = fileIdentity(identity, objectMode)) {
      // Refused before anything is made that the account could leave behind.
      bool readOnly = accessMode == accessReadOnly || accessMode == accessConcurrentRead;
      char sysText[256];
      systemErrorText(rc, sysText, sizeof sysText);
      std::string msg = "This account may not " + std::string(readOnly ? "read" : "write") + " the database file " +
                        fileName + ": " + sysText;
      handleError(DatabaseOpenError, msg.c_str());
      return false;
    }
    sharedName = databaseName + "." + identity;
  }
  if (!goodName || !processLock.enterInitialization("/dev/shm/" + sharedName + ".in", objectMode)) {
    handleError(DatabaseOpenError, "Failed to start database initialization");
    processLock.close();
    return false;
  }
  bool initializer = processLock.registerUser();
  if (!initializer) processLock.leaveInitialization();  // the initialiser has finished

  auto fail = [this](const char* msg) {
    if (msg) handleError(DatabaseOpenError, msg);
    if (dbDatabaseThreadContext* ctx = threadContext.get()) {
      if (ctx->readAccess || ctx->writeAccess || ctx->mutatorLocked) endTransaction(ctx);
      threadContext.set(nullptr);
      dbCriticalSection cs(threadContextsMutex);
      delete ctx;
    }
    unbindTables();
    if (slotIndex >= 0) {
      enterGlobal();
      releaseProcessSlot();
      leaveGlobal();
    }
    leaveSharedObjects();
    return false;
  };

  if (!sharedMemory.open(sharedName + ".dm", sizeof(dbSharedBlock), objectMode)) {
    return fail("Failed to open database monitor");
  }
  dbSharedBlock* block = static_cast<dbSharedBlock*>(sharedMemory.get());
  monitor = &block->monitor;
  sync = &block->sync;
  processSlots = block->processSlots;
  if (initializer) {
    // No other process is alive: whatever the block holds is stale.
    memset(block, 0, sizeof(dbSharedBlock));
    sync->initialize();
    monitor->mappingVersion = 1;
    monitor->transactionId = 1;
  }
  if (const char* refused = takeProcessSlot()) return fail(refused);

  nat4 indexSize = initialIndexSize < dbFirstUserId ? dbFirstUserId : initialIndexSize;
  indexSize = dbAlign(indexSize, dbHandlesPerPage);
  nat8 fileSize = initialFileSize ? initialFileSize : dbDefaultInitFileSize;
  if (fileSize < static_cast<nat8>(indexSize) * 16) fileSize = static_cast<nat8>(indexSize) * 16;
  fileSize = dbAlign<nat8>(fileSize, dbBytesPerBitmapPage);

  forgetSpaceHints();
  currRBitmapPage = currPBitmapPage = dbBitmapId;
  currRBitmapOffs = currPBitmapOffs = 0;
  reservedChain = nullptr;
  tables = nullptr;
  modified = false;
  attach();

  bool readOnly = accessMode == accessReadOnly || accessMode == accessConcurrentRead;
  try {
    if (initializer) {
      mappingVersion = 1;
      if (file.open(fileName.c_str(), mappingName(1).c_str(), readOnly, fileSize) != 0) {
        return fail("Failed to create database file");
      }
      setBaseAddress(file.getBase());
      if (!validateHeader()) return fail(nullptr);
      if (header->initialized == 1) {
        // Recovery reads the tables of the committed state: a consistency
        // check that fails there is damage of the file, refused as such.
        // A file that was closed cleanly opens without a look at its
        // objects, whatever its size: every access checks what it reads,
        // and the space is checked before the first change. After a crash,
        // recovery has rewritten the working index from the committed one:
        // its objects, their space, the links between rows and every
        // table's row list are checked before anything goes on.
        if (header->dirty) {
          try {
            recovery();
          } catch (const dbException& e) {
            if (e.getErrCode() != NoError && e.getErrCode() != DatabaseCorrupted) throw;
            return fail("Database file was corrupted: inconsistent objects");
          }
          dbIntegrityReport found = dbCheckObjects(baseAddress, file.getSize());
          if (!found.clean()) return fail(("Database file was corrupted: " + found.issues.front().text).c_str());
          monitor->spaceChecked = 1;
        }
      } else {
        if (!prepareNewFile(fileSize)) return fail(nullptr);
        initializeFile(indexSize, static_cast<nat4>(fileSize));
      }
      if (!loadSchema(true)) return fail(nullptr);
      processLock.leaveInitialization();
    } else {
      // Mapped by the first lock request, unless taking a dead process's
      // slot back above has mapped it already.
      if (!loadSchema(false)) return fail(nullptr);
    }
  } catch (const dbException& e) {
    // A stored table that cannot be converted, or a damaged file: nothing
    // of this open stays behind. Damage met on the way was reported already:
    // the open fails with it.
    try {
      if (modified && threadContext.get() != nullptr) rollback();
    } catch (const dbException&) {
      // the damage that stopped the open stops its undoing too
    }
    fail(nullptr);
    if (e.getErrCode() == DatabaseCorrupted) return false;
    throw;
  }

  enterGlobal();
  monitor->users += 1;
  processSlots[slotIndex].user = 1;
  leaveGlobal();
  opened = true;
  // What the open read came from the disk alone; the rest of the file comes
  // in behind it.
  file.startLoading();
  if (delay != 0) startDelayedCommitThread(delay);
  return true;
}

// ---- Close

void dbDatabase::close() {
  if (!opened) return;
  // A thread that detached without committing left its changes to the next
  // commit: with none to come, close makes it.
  attach();
  detach(commitOnDetach | destroyContextOnDetach);
  if (commitDelay != 0) stopDelayedCommitThread();
  {
    dbCriticalSection cs(threadContextsMutex);
    while (!threadContexts.isEmpty()) delete static_cast<dbDatabaseThreadContext*>(threadContexts.next);
  }
  opened = false;

  enterGlobal();
  reapDeadProcesses();
  // The working index is a clean copy of the committed one only when nobody,
  // alive or dead, is in the middle of changing it; otherwise the next
  // opener must run recovery.
  bool writable = accessMode == accessReadWrite || accessMode == accessConcurrentUpdate;
  if (header && header->dirty && writable && workingIndexIsClean() && file.flush() == 0) {
    header->dirty = 0;
    file.flush();
  }
  releaseProcessSlot();
  leaveGlobal();
  unbindTables();
  leaveSharedObjects();
}

bool dbDatabase::workingIndexIsClean() {
  switch (sync->mutatorSection.tryLock()) {
    case dbSharedMutex::busy:
      return false;
    case dbSharedMutex::takenFromDead:
      monitor->recoveryNeeded = 1;
      recoverIfNeeded();
      [[fallthrough]];
    case dbSharedMutex::taken:
      sync->mutatorSection.unlock();
  }
  const dbSharedMonitor& m = *monitor;
  if (m.writers != 0 || m.commitInProgress || m.uncommittedChanges || m.recoveryNeeded || m.flushFailed) return false;
  for (int i = 0; i < dbMaxProcessSlots; i++) {
    if (processSlots[i].pid != 0 && processSlots[i].pendingChanges) return false;
  }
  return true;
}

void dbDatabase::leaveSharedObjects() {
  file.close();
  sharedMemory.close();
  // The last process to close removes the shared block and the lock file, so
  // that names of databases no longer used do not pile up. The block goes
  // first: the next opener must find neither, or both.
  if (processLock.leaveAsLastUser()) {
    dbSharedMemory::remove(sharedName + ".dm");
    processLock.removeLockFile();
  }
  releaseSharedObjects();
}

int dbDatabase::fileIdentity(std::string& identity, dbObjectMode& mode) const {
  // The device and inode of the file, so that every name of one file shares
  // the objects and different files never do. A file that cannot be found is
  // told apart by its path, and its open fails later.
  bool readOnly = accessMode == accessReadOnly || accessMode == accessConcurrentRead;
  int fd = readOnly ? ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC)
                    : dbOpenOrCreate(fileName.c_str(), O_RDWR, dbObjectMode{});
  if (fd < 0 && (errno == EACCES || errno == EPERM)) return errno;
  struct stat st;
  bool found = fd >= 0 ? fstat(fd, &st) == 0 : stat(fileName.c_str(), &st) == 0;
  if (fd >= 0) ::close(fd);
  nat8 h = 14695981039346656037ull;  // FNV-1a
  auto mix = [&h](const void* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const byte*>(p)[i]) * 1099511628211ull;
  };
  if (found) {
    mix(&st.st_dev, sizeof st.st_dev);
    mix(&st.st_ino, sizeof st.st_ino);
    // Whoever may open the file may open the objects, for reading and
    // writing: every process of the database changes them.
    mode = {static_cast<mode_t>((st.st_mode & 0666) | 0600), st.st_uid, st.st_gid};
  } else {
    mix(fileName.data(), fileName.size());
  }
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  identity = text;
  return 0;
}
