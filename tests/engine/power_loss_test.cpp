// Power loss: a disk keeps what the last completed flush wrote, plus any
// subset of the pages written since, some of them torn (only some of their
// 512-byte sectors written). The workload of the crash-safety test runs in
// this process while a fault observer captures the file at every completed
// flush and at the instants between flushes where the engine passes a fault
// point (before each flush, after the root switch, after a growth). From each
// instant many disk images are made; every one must open, hold exactly the
// last commit whose root switch the image has (the last one flushed, or the
// one being made when the switch reached the disk), and pass the integrity
// check.
//
// TORVIK_POWER_LOSS_ROUNDS=<n> sets the number of transactions (default 30),
// TORVIK_CRASH_SEED=<n> the seed of the images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/fault_injection.h"
#include "engine/integrity_check.h"
#include "tests/engine/helpers/crash_workload.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_helpers.h"

namespace {

constexpr nat4 kSectorSize = 512;
constexpr int kImagesPerInstant = 12;
constexpr int kDefaultTransactions = 30;

using Page = std::vector<byte>;

// Pages of a file that differ from an earlier state of it, with their new contents.
struct Changes {
  nat8 length = 0;  // of the file now
  std::map<nat4, Page> pages;
};

Changes difference(const std::vector<byte>& before, const std::vector<byte>& now) {
  Changes c;
  c.length = now.size();
  for (size_t offs = 0; offs < now.size(); offs += dbPageSize) {
    size_t n = std::min<size_t>(dbPageSize, now.size() - offs);
    bool same = offs + n <= before.size() && memcmp(&before[offs], &now[offs], n) == 0;
    if (!same) c.pages[static_cast<nat4>(offs / dbPageSize)].assign(now.begin() + offs, now.begin() + offs + n);
  }
  return c;
}

void applyTo(std::vector<byte>& state, const Changes& c) {
  state.resize(c.length, 0);
  for (const auto& [page, bytes] : c.pages) memcpy(&state[nat8(page) * dbPageSize], bytes.data(), bytes.size());
}

// An instant between two flushes: what was written since the last one, and
// which transactions an image of it may hold.
struct Instant {
  size_t flushes = 0;  // completed before it
  Changes written;
  nat4 durable = 0;     // the last transaction whose root switch was flushed
  nat4 inProgress = 0;  // the transaction whose commit runs, else durable
};

// Filled by the fault observer while the workload runs.
struct Capture {
  int fd = -1;  // the database file, read behind the engine's mapping
  std::vector<byte> flushed;
  std::vector<Changes> flushes;  // from the initial state, flush by flush
  std::vector<Instant> instants;
  nat4 durable = 0;
  nat4 inProgress = 0;
  bool switched = false;  // the root switch of inProgress was made, not yet flushed

  std::vector<byte> read() const {
    struct stat st;
    fstat(fd, &st);
    std::vector<byte> bytes(st.st_size);
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = pread(fd, &bytes[done], bytes.size() - done, done);
      if (n <= 0) break;
      done += n;
    }
    return bytes;
  }
};

Capture* capture = nullptr;

void observe(const char* point) {
  Capture& c = *capture;
  std::string name = point;
  if (name == "file.flushed") {
    std::vector<byte> now = c.read();
    c.flushes.push_back(difference(c.flushed, now));
    c.flushed.swap(now);
    if (c.switched) c.durable = c.inProgress;
    c.switched = false;
    return;
  }
  if (name == "commit.afterRootSwitch") c.switched = true;
  if (name != "file.flush" && name != "commit.afterRootSwitch" && name != "extend.afterRemap") return;
  Instant i;
  i.flushes = c.flushes.size();
  i.written = difference(c.flushed, c.read());
  i.durable = c.durable;
  i.inProgress = c.inProgress;
  if (!i.written.pages.empty() || i.written.length != c.flushed.size()) c.instants.push_back(std::move(i));
}

class PowerLossTest : public ::testing::Test {
 protected:
  MemoryDir dir;
  nat4 seed = static_cast<nat4>(envNumber("TORVIK_CRASH_SEED", 20261212));
  int transactions = envNumber("TORVIK_POWER_LOSS_ROUNDS", kDefaultTransactions);
  std::map<nat4, crash::Model> models;

  const crash::Model& modelAt(nat4 t) {
    auto found = models.find(t);
    if (found != models.end()) return found->second;
    crash::Model m;
    m.replayTo(t);
    return models[t] = m;
  }

  void TearDown() override { dbSetFaultObserver(nullptr); }
};

TEST_F(PowerLossTest, EveryImageOpensToTheLastCommitItsRootSwitchReached) {
  ASSERT_FALSE(dir.path.empty());
  std::string name = uniqueName("power");
  std::string file = dir.path + "/power.rvd";
  ASSERT_TRUE(crash::createFile(name.c_str(), file.c_str()));

  Capture c;
  c.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(c.fd, 0);
  c.flushed = c.read();
  std::vector<byte> initial = c.flushed;
  capture = &c;
  dbSetFaultObserver(observe);
  {
    dbDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    crash::Model model;
    for (int t = 0; t < transactions; t++) {
      c.inProgress = model.transaction + 1;
      crash::runTransaction(db, model);
      ASSERT_EQ(c.durable, model.transaction);
      if (t == 4) {
        // A transaction of no data that outgrows the object index.
        c.inProgress = model.transaction;
        db.beginTransaction(dbDatabase::dbExclusiveLock);
        int n = static_cast<int>(db.getHeader()->root[0].indexSize);
        db.freeId(db.allocateId(n), n);
        db.commit();
      }
    }
    c.inProgress = model.transaction;
    db.close();
  }
  dbSetFaultObserver(nullptr);
  ::close(c.fd);
  ASSERT_GT(c.instants.size(), 2u * transactions);

  std::mt19937 rng(seed);
  std::vector<byte> base = initial;
  size_t applied = 0;
  int images = 0, torn = 0, newer = 0;
  std::string imageFile = dir.path + "/image.rvd";
  for (const Instant& instant : c.instants) {
    while (applied < instant.flushes) applyTo(base, c.flushes[applied++]);
    nat4 baseRoot = reinterpret_cast<const dbFileHeader*>(base.data())->currentRoot;
    for (int k = 0; k < kImagesPerInstant; k++) {
      std::vector<byte> image = base;
      // The growth of the file may or may not have reached the disk.
      if (rng() % 2) image.resize(instant.written.length, 0);
      bool tornHere = false;
      for (const auto& [page, bytes] : instant.written.pages) {
        nat8 offs = nat8(page) * dbPageSize;
        if (offs >= image.size() || rng() % 2) continue;  // the page was not written
        bool tear = rng() % 8 == 0;
        for (nat4 s = 0; s < bytes.size(); s += kSectorSize) {
          if (tear && rng() % 2) continue;
          memcpy(&image[offs + s], &bytes[s], std::min<size_t>(kSectorSize, bytes.size() - s));
        }
        tornHere |= tear;
      }
      torn += tornHere;
      nat4 root = reinterpret_cast<const dbFileHeader*>(image.data())->currentRoot;
      nat4 expected = root != baseRoot ? instant.inProgress : instant.durable;
      newer += expected != instant.durable;
      std::string what = "instant after flush " + std::to_string(instant.flushes) + ", image " + std::to_string(k) +
                         ", transaction " + std::to_string(expected);
      SCOPED_TRACE(what);

      std::ofstream(imageFile, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
      {
        dbDatabase db;
        bool opened = false;
        try {
          opened = db.open(name.c_str(), imageFile.c_str());
          ASSERT_TRUE(opened);
          db.beginTransaction(dbDatabase::dbSharedLock);
          ASSERT_EQ(crash::check(db, modelAt(expected)), "");
          db.commit();
          db.close();
        } catch (const dbException& e) {
          FAIL() << "exception " << e.getErrCode() << " " << (e.getMsg() ? e.getMsg() : "");
        }
      }
      dbIntegrityReport report = dbCheckFile(imageFile.c_str());
      ASSERT_TRUE(report.clean()) << report.summary();
      images++;
    }
  }
  EXPECT_GE(images, 1000) << "raise the transactions";
  EXPECT_GT(newer, 0) << "no image had the root switch of a commit being made";
  EXPECT_GT(torn, 0);
  printf("%d images from %zu instants between %zu flushes; %d with a torn page, %d with the commit being made\n",
         images, c.instants.size(), c.flushes.size(), torn, newer);
}

}  // namespace
