// libFuzzer target: a damaged database file never crashes the open, the
// reads and the change that follow, or the integrity checker. What a read
// meets of the damage it reports as such; a change goes through only where
// the space of the objects is sound; and nothing spreads the damage: once
// the file is closed, the checker finds no kind of damage it did not find
// before. The input is either a whole file, or patches to a sound file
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
  dbIntegrityReport before = dbCheckImage(image.data(), image.size());
  bool spaceSound = false;  // in the file as the open left it (recovery may have rewritten a root)
  std::ofstream(f.file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  QuietDatabase db;
  bool opened = false, wrote = false;
  // Damage met where it was read is reported as such; nothing else may escape.
  auto reported = [&](const dbException& e, const char* doing) {
    if (e.getErrCode() == DatabaseCorrupted) return;
    fprintf(stderr, "a file that %s failed with error %d\n", doing, e.getErrCode());
    abort();
  };
  try {
    if (db.open(f.databaseName.c_str(), f.file.c_str())) {
      opened = true;
      std::ifstream in(f.file, std::ios::binary);
      std::vector<byte> opening((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      spaceSound = dbCheckSpace(opening.data(), opening.size()).clean();
      try {
        sample::readBack(db, *f.table);
      } catch (const dbException& e) {
        reported(e, "opened failed reading");
        db.rollback();
      }
      try {
        sample::writeSome(db, *f.table);
        wrote = true;
      } catch (const dbException& e) {
        reported(e, "opened failed writing");
        db.rollback();
      }
      db.close();
    }
  } catch (const dbException& e) {
    reported(e, "was opening");
  }
  if (opened) {
    // A change goes through only where the space is sound, and neither the
    // reads nor the change spread damage: the file holds no kind of damage
    // that it did not hold before.
    if (wrote && !spaceSound) {
      fprintf(stderr, "a change went through where the space is damaged:\n%s\n", before.summary().c_str());
      abort();
    }
    dbIntegrityReport after = dbCheckFile(f.file.c_str());
    for (const dbIntegrityIssue& issue : after.issues) {
      if (!before.has(issue.kind)) {
        fprintf(stderr, "damage spread: before\n%safter\n%s\n", before.summary().c_str(), after.summary().c_str());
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
