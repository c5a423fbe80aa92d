// libFuzzer target: a damaged database file never crashes the open or the
// integrity checker, and in a file that opens and is read back the checker
// finds, once it is closed, nothing but damage inside its indices' own
// structure. The input is either a whole file, or patches to a sound file
// holding the sample table with its indices, each aimed at the header, the
// committed object index or the objects. Built as
// reopen_fuzzer, each damaged file is followed by the sound one, which must
// open: an open that failed leaves nothing behind in the process.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/file_header.h"
#include "engine/integrity_check.h"
#include "tests/engine/helpers/sample_database.h"
#include "tests/support/error_capture.h"

namespace {

struct Fixture {
  std::string dir, file, databaseName;
  std::vector<byte> sound;
  nat8 regionStart[3], regionEnd[3];  // header, committed index entries, objects
  dbTableDescriptor* table = nullptr;

  Fixture() {
    char pattern[] = "/dev/shm/tvt-open-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    dir = pattern;
    std::string soundFile = dir + "/sound.rvd";
    file = dir + "/fuzz.rvd";
    std::string name = "tvt_open_fuzz_" + std::to_string(getpid());
    if (!sample::build((name + "_sound").c_str(), soundFile.c_str(), 300)) abort();
    std::ifstream in(soundFile, std::ios::binary);
    sound.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(soundFile.c_str());
    const dbFileHeader* h = reinterpret_cast<const dbFileHeader*>(sound.data());
    const dbFileHeader::Root& root = h->root[h->currentRoot];
    regionStart[0] = 0;
    regionEnd[0] = sizeof(dbFileHeader);
    regionStart[1] = root.indexOffset;
    regionEnd[1] = root.indexOffset + nat8(root.indexUsed) * 4;
    regionStart[2] = std::max(root.indexOffset, root.shadowIndexOffset) + nat8(root.indexSize) * 4;
    regionEnd[2] = sound.size();
    while (regionEnd[2] > regionStart[2] + 1 && sound[regionEnd[2] - 1] == 0) regionEnd[2]--;
    table = sample::declareItem();  // bound at every open
    databaseName = name;
  }
  ~Fixture() {
    delete table;
    rmdir(dir.c_str());
  }
};

// First byte even: the rest is the file. Odd: 8-byte patches (a region
// selector with an offset, and 4 bytes xored in) to the sound file.
std::vector<byte> makeFile(const Fixture& f, const uint8_t* data, size_t size) {
  if (size == 0 || data[0] % 2 == 0) return std::vector<byte>(data + (size != 0), data + size);
  std::vector<byte> image = f.sound;
  for (size_t at = 1; at + 8 <= size; at += 8) {
    uint32_t where, value;
    memcpy(&where, data + at, 4);
    memcpy(&value, data + at + 4, 4);
    int region = where % 3;
    nat8 span = f.regionEnd[region] - f.regionStart[region];
    nat8 offs = f.regionStart[region] + (where / 3) % span;
    for (int k = 0; k < 4 && offs + k < image.size(); k++) image[offs + k] ^= byte(value >> (8 * k));
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::vector<byte> image = makeFile(f, data, size);
  dbCheckImage(image.data(), image.size());
  std::ofstream(f.file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  QuietDatabase db;
  bool opened = false;
  try {
    if (db.open(f.databaseName.c_str(), f.file.c_str())) {
      opened = true;
      try {
        sample::readBack(db, *f.table);
      } catch (const dbException& e) {
        if (e.getErrCode() != 0) throw;
        db.rollback();  // an index whose own structure is damaged, met where it was followed
      }
      db.close();
    }
  } catch (const dbException& e) {
    // Only an internal consistency failure may escape.
    if (e.getErrCode() != 0) {
      fprintf(stderr, "a file that %s failed with error %d\n", opened ? "opened" : "was opening", e.getErrCode());
      abort();
    }
  }
  if (opened) {
    // The open refuses damage of the header, the object index, the space and
    // the free list. Damage inside a T-tree's or a hash table's own structure
    // is all the whole check may still find, and reading must not spread it.
    dbIntegrityReport report = dbCheckFile(f.file.c_str());
    for (const dbIntegrityIssue& issue : report.issues) {
      if (issue.kind != dbDamage::ttree && issue.kind != dbDamage::hash) {
        fprintf(stderr, "a file that opened fails the integrity check:\n%s\n", report.summary().c_str());
        abort();
      }
    }
  }
  unlink(f.file.c_str());  // libFuzzer may end the process without destructors
#ifdef TORVIK_REOPEN_FUZZER
  std::ofstream(f.file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(f.sound.data()), static_cast<std::streamsize>(f.sound.size()));
  QuietDatabase next;
  if (!next.open(f.databaseName.c_str(), f.file.c_str())) abort();
  next.beginTransaction(dbDatabase::dbSharedLock);
  next.commit();
  next.close();
  unlink(f.file.c_str());
#endif
  return 0;
}
