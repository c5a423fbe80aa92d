// A file mapped into memory as a whole, with MAP_SHARED so that every process
// mapping the same file sees the same bytes.
#pragma once

#include <atomic>
#include <string>

#include "engine/sync.h"
#include "engine/types.h"

class dbMappedFile {
 public:
  dbMappedFile() = default;
  ~dbMappedFile();
  dbMappedFile(const dbMappedFile&) = delete;
  dbMappedFile& operator=(const dbMappedFile&) = delete;

  // Opens (read-only: existing only) or creates the file, for its creator
  // alone (mode 0600), and maps it whole. A writable empty file is first
  // given initSize zero bytes. Returns 0 or errno.
  int open(const char* fileName, const char* mappingName, bool readOnly, size_t initSize);
  // Brings the pages the file had at open into memory behind the caller:
  // a thread of the mapping's own reads and maps them in bounded steps at the
  // lowest priority, so that open returns at once whatever the size and
  // record access soon meets no disk wait. The opener calls it once it has
  // read what it needs itself, which then waits behind none of the loading.
  void startLoading();
  // Writes the whole mapping back to the disk. Returns 0 or errno; the fault
  // point "file.flush" makes it fail with EIO.
  int flush();
  // Makes the file's entry in its folder durable, as a new file needs.
  int syncFolder();
  // Maps the file anew at newSize bytes, growing the file when it is shorter
  // (the new bytes read as zero). The base address may change. Returns 0 or
  // errno; a growth that fails leaves the file and the mapping as they were.
  // Loading, once started, goes on in the new mapping where it stopped in
  // the old one.
  int setSize(size_t newSize, const char* mappingName);
  // Stops loading and unmaps the file.
  int close();

  // Size of the file on the disk now, which another process may have changed.
  size_t getFileSize() const;
  byte* getBase() const { return base; }
  size_t getSize() const { return size; }
  // Size of the file before open enlarged an empty one.
  size_t getOriginalSize() const { return originalSize; }
  bool isOpen() const { return fd >= 0; }

 private:
  int map(size_t newSize);
  int reserve(size_t oldSize, size_t newSize);
  // Loading: the thread runs `load`, from `loaded` up to `loadEnd` bytes of
  // the mapping, a step at a time, until it is done or `stopLoading` is set.
  void stopLoading();
  static void loadProc(void* self);
  void load();
  void loadIntoPageCache(size_t offs, size_t length);

  int fd = -1;
  bool readOnly = false;
  std::string mappingName;
  std::string fileName;
  byte* base = nullptr;
  size_t size = 0;
  size_t originalSize = 0;
  dbThread loader;
  bool loading = false;            // the loader runs (only the owner's thread reads this)
  std::atomic<bool> stopLoad{false};
  std::atomic<size_t> loaded{0};   // bytes from the start already in memory
  size_t loadEnd = 0;              // what open found in the file: the part to load
};
