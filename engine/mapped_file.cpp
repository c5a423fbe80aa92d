#include "engine/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/exception.h"
#include "engine/fault_injection.h"
#include "engine/file_header.h"
#include "engine/sync.h"

dbMappedFile::~dbMappedFile() { close(); }

int dbMappedFile::map(size_t newSize) {
  // A zero-length mapping is not possible; an empty read-only file maps one
  // page of zeros, which reads as an uninitialised header.
  size_t length = newSize ? newSize : 1;
  int prot = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno;
  base = static_cast<byte*>(p);
  size = newSize;
  // Faults bring in single pages (no read-ahead), so the page cache holds
  // the file in small folios: a flush then writes back the pages a commit
  // changed, not whole large folios around each of them.
  madvise(base, length, MADV_RANDOM);
  return 0;
}

// Grows the file to newSize with the new bytes allocated on the disk now, so
// that a full disk is reported here instead of as a fault when a page of the
// mapping is first written. The new bytes read as zero. A file system that
// runs out of space part of the way leaves the file longer than before; it is
// cut back, so that a failed growth leaves the file as the header tells it.
int dbMappedFile::reserve(size_t oldSize, size_t newSize) {
  int rc;
  do rc = posix_fallocate(fd, oldSize, newSize - oldSize);
  while (rc == EINTR);
  if (rc == EOPNOTSUPP || rc == EINVAL) rc = ftruncate(fd, newSize) == 0 ? 0 : errno;
  if (rc != 0) {
    while (ftruncate(fd, oldSize) != 0 && errno == EINTR) {
    }
  }
  return rc;
}

int dbMappedFile::open(const char* fileName, const char* name, bool ro, size_t initSize) {
  close();
  readOnly = ro;
  mappingName = name;
  this->fileName = fileName;
  // A new database file is its creator's alone.
  fd = ro ? ::open(fileName, O_RDONLY | O_CLOEXEC) : dbOpenOrCreate(fileName, O_RDWR, dbObjectMode{});
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int rc = errno;
    close();
    return rc;
  }
  dbCheck(static_cast<nat8>(st.st_size) < (nat8(1) << 32));
  originalSize = st.st_size;
  size_t mapSize = originalSize;
  if (!ro && mapSize == 0) {
    mapSize = initSize;
    if (int rc = reserve(0, mapSize)) {
      close();
      return rc;
    }
  }
  if (int rc = map(mapSize)) {
    close();
    return rc;
  }
  // The file is flagged for random access, so that what is read for it goes
  // into small pages, as the faults of the mapping bring them in.
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  loaded = 0;
  loadEnd = std::min(originalSize, size);
  return 0;
}

void dbMappedFile::startLoading() {
  if (loaded >= loadEnd) return;
  stopLoad = false;
  loader.start(loadProc, this);
  loading = true;
}

void dbMappedFile::stopLoading() {
  if (!loading) return;
  stopLoad = true;
  loader.join();
  loading = false;
}

void dbMappedFile::loadProc(void* self) { static_cast<dbMappedFile*>(self)->load(); }

// Pages the other threads of the process had to wait for from the disk.
static long othersMajorFaults() {
  struct rusage process, thread;
  getrusage(RUSAGE_SELF, &process);
  getrusage(RUSAGE_THREAD, &thread);
  return process.ru_majflt - thread.ru_majflt;
}

// Waits while the process's other threads take major faults (others: the
// count last seen), a little at a time and up to longest; false when they
// still did then, or when stop was set.
static bool letOthersRead(long& others, std::chrono::milliseconds longest, const std::atomic<bool>& stop) {
  auto until = std::chrono::steady_clock::now() + longest;
  for (long now; (now = othersMajorFaults()) != others; others = now) {
    if (stop || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void dbMappedFile::load() {
  // The lowest priority, for the processor and the disk: whatever the
  // process asks for itself comes first.
  dbLowerThreadPriority();
  // A step is short enough that a remap or close waits for little, and long
  // enough for the disk to read at its full rate.
  constexpr size_t step = 4 << 20;
  // Where the disk scheduler has no priorities, the loader steps aside on its
  // own while the process's other threads wait for pages: a query that reads
  // a few pages soon after the open reads them alone, as if on demand. One
  // that goes on reading for longer (a scan, a wide range) is better served
  // by the loader's long reads than by its own page by page: once the
  // process has waited for pages for 20 ms, the loader no longer steps aside.
  bool stepAside = true;
  long others = othersMajorFaults();
  for (size_t offs = loaded; offs < loadEnd && !stopLoad; offs = loaded) {
    if (stepAside) stepAside = letOthersRead(others, std::chrono::milliseconds(20), stopLoad);
    size_t n = std::min(step, loadEnd - offs);
    loadIntoPageCache(offs, n);
    // Mapped too, so that record access does not even fault; in one call
    // where the kernel can, else by reading a byte of every page.
    if (madvise(base + offs, n, MADV_POPULATE_READ) != 0) {
      volatile byte sink = 0;
      for (size_t at = offs; at < offs + n; at += dbPageSize) sink = sink + base[at];
    }
    loaded = offs + n;
  }
}

// Asks for the pages of [offs, offs + length) that are not in the page cache
// yet, in requests small enough for the kernel to take each whole, all
// queued before any is waited for.
void dbMappedFile::loadIntoPageCache(size_t offs, size_t length) {
  size_t pages = (length + dbPageSize - 1) / dbPageSize;
  std::vector<unsigned char> resident(pages);
  if (pages == 0 || mincore(base + offs, length, resident.data()) != 0) return;
  constexpr size_t chunkPages = 32;
  for (size_t first = 0; first < pages; first += chunkPages) {
    size_t last = std::min(pages, first + chunkPages);
    if (std::all_of(&resident[first], &resident[0] + last, [](unsigned char r) { return r & 1; })) continue;
    posix_fadvise(fd, offs + first * dbPageSize, (last - first) * dbPageSize, POSIX_FADV_WILLNEED);
  }
}

int dbMappedFile::flush() {
  if (dbFaultFails("file.flush")) return EIO;
  if (msync(base, size, MS_SYNC) != 0) return errno;
  dbFaultPoint("file.flushed");
  return 0;
}

int dbMappedFile::syncFolder() {
  size_t slash = fileName.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  int rc = fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  // A file system that cannot sync a folder keeps its entries otherwise.
  return rc == EINVAL ? 0 : rc;
}

int dbMappedFile::setSize(size_t newSize, const char* name) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (static_cast<size_t>(st.st_size) < newSize) {
    if (int rc = reserve(st.st_size, newSize)) return rc;
  }
  bool wasLoading = loading;
  stopLoading();
  munmap(base, size ? size : 1);
  base = nullptr;
  mappingName = name;
  int rc = map(newSize);
  if (rc == 0 && wasLoading) startLoading();
  return rc;
}

size_t dbMappedFile::getFileSize() const {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : size;
}

int dbMappedFile::close() {
  int rc = 0;
  stopLoading();
  if (base) munmap(base, size ? size : 1);
  base = nullptr;
  size = 0;
  if (fd >= 0 && ::close(fd) != 0) rc = errno;
  fd = -1;
  mappingName.clear();
  fileName.clear();
  return rc;
}
