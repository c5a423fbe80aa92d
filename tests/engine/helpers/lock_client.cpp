// Test helper: one database client driven line by line from standard input,
// answering each command with one line.
//   open <name> <file> <accessMode> <waitLockTimeoutMs or -> <commitDelay>
//                       -> "open" | "failed"
//   begin <lockType>    -> "granted" | "error <code>"
//   create              -> "created <oid>"   (a new test object)
//   exists <oid>        -> "exists yes" | "exists no": whether the object is
//                          in the index this transaction reads
//   detach-thread <n>   -> "detached <oid>": a thread of its own writes n,
//                          creates a test object and detaches without commit
//   write <n> | read    -> "written" | "value <n>"
//   commit | rollback | precommit -> "done" | "error <code>"
//   transaction         -> "transaction <n>" (the monitor's transactionId)
//   hold-global         -> "holding": enters the global critical section and stays there
//   make <k>            -> "made": k new test objects, the first being the test object
//   fill <k> <n>        -> "filled": writes n into each of the k test objects
//   check <k>           -> "values <min> <max>" of the k test objects
//   grow <bytes>        -> "grown": allocates that much space, growing the file
//   users               -> "users <n>"
//   close               -> "closed"
// With TORVIK_FLUSH_IMAGE=<path>, every flush of the file that this process
// completes leaves a copy of the file as the disk holds it then at <path>:
// the disk image a power loss right after it would leave, once whatever is
// written later is lost.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "engine/fault_injection.h"
#include "tests/engine/lock_support.h"

namespace {

void reply(const std::string& text) {
  printf("%s\n", text.c_str());
  fflush(stdout);
}

std::string openedFile;  // the database file, once opened

// Copies the file, through a temporary and a rename, to the image path.
void copyFlushedImage(const char* point) {
  if (strcmp(point, "file.flushed") != 0 || openedFile.empty()) return;
  std::string image = getenv("TORVIK_FLUSH_IMAGE"), partial = image + ".partial";
  FILE* in = fopen(openedFile.c_str(), "rb");
  FILE* out = fopen(partial.c_str(), "wb");
  char buf[65536];
  size_t n;
  while (in != nullptr && out != nullptr && (n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
  if (in != nullptr) fclose(in);
  if (out != nullptr && fclose(out) == 0) rename(partial.c_str(), image.c_str());
}

}  // namespace

int main() {
  if (getenv("TORVIK_FLUSH_IMAGE") != nullptr) dbSetFaultObserver(copyFlushedImage);
  std::unique_ptr<LockDatabase> db;
  char buf[512];
  while (fgets(buf, sizeof buf, stdin)) {
    std::istringstream line(buf);
    std::string cmd;
    line >> cmd;
    try {
      if (cmd == "open") {
        std::string name, file, timeout;
        int mode, delay;
        line >> name >> file >> mode >> timeout >> delay;
        db = std::make_unique<LockDatabase>(static_cast<nat1>(mode));
        openedFile = file;
        nat4 wait = timeout == "-" ? dbWaitForever : static_cast<nat4>(std::stoul(timeout));
        reply(db->open(name.c_str(), file.c_str(), wait, delay) ? "open" : "failed");
      } else if (cmd == "begin") {
        int type;
        line >> type;
        db->beginTransaction(static_cast<dbDatabase::dbLockType>(type));
        reply("granted");
      } else if (cmd == "create") {
        reply("created " + std::to_string(createTestObject(*db)));
      } else if (cmd == "exists") {
        oid_t oid;
        line >> oid;
        bool used = oid < db->getCurrentIndexSize() && !dbIsFreeEntry(db->getCurrentIndex()[oid]);
        reply(used ? "exists yes" : "exists no");
      } else if (cmd == "detach-thread") {
        int4 v;
        line >> v;
        oid_t created = 0;
        std::thread([&] {
          db->attach();
          db->beginTransaction(dbDatabase::dbExclusiveLock);
          writeTestObject(*db, v);
          created = createTestObject(*db);
          db->detach(dbDatabase::destroyContextOnDetach);
        }).join();
        reply("detached " + std::to_string(created));
      } else if (cmd == "write") {
        int4 v;
        line >> v;
        writeTestObject(*db, v);
        reply("written");
      } else if (cmd == "read") {
        reply("value " + std::to_string(readTestObject(*db)));
      } else if (cmd == "commit") {
        db->commit();
        reply("done");
      } else if (cmd == "rollback") {
        db->rollback();
        reply("done");
      } else if (cmd == "precommit") {
        db->precommit();
        reply("done");
      } else if (cmd == "transaction") {
        reply("transaction " + std::to_string(db->counters().transactionId));
      } else if (cmd == "hold-global") {
        db->enterGlobal();
        reply("holding");
      } else if (cmd == "make") {
        int k;
        line >> k;
        for (int i = 0; i < k; i++) createTestObject(*db);
        reply("made");
      } else if (cmd == "fill") {
        int k;
        int4 v;
        line >> k >> v;
        for (int i = 0; i < k; i++) memcpy(db->put(testObject + i), &v, sizeof v);
        reply("filled");
      } else if (cmd == "check") {
        int k;
        line >> k;
        int4 lo = INT32_MAX, hi = INT32_MIN;
        for (int i = 0; i < k; i++) {
          int4 v;
          memcpy(&v, db->get(testObject + i), sizeof v);
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        reply("values " + std::to_string(lo) + " " + std::to_string(hi));
      } else if (cmd == "grow") {
        size_t bytes;
        line >> bytes;
        db->allocate(bytes);
        reply("grown");
      } else if (cmd == "users") {
        reply("users " + std::to_string(db->getUserCount()));
      } else if (cmd == "close") {
        db->close();
        reply("closed");
      } else {
        reply("unknown " + cmd);
      }
    } catch (const dbException& e) {
      reply("error " + std::to_string(e.getErrCode()));
    }
  }
  return 0;
}
