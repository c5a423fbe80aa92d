// Test helper: a client of the table workload (table_workload.h) driven line
// by line from standard input. Writers run the workload's transactions one
// after another, each under the exclusive lock from the reading of the last
// committed transaction to the commit, so that any number of writers
// continue one sequence. Readers check every read against the ledger of
// committed states: the workload's model replayed to the transaction the
// read finds committed.
//   open <name> <file> <accessMode> <waitLockTimeoutMs or -> <seed>
//                       -> "open" | "failed"
//   write <n>           -> "committed <t>" after the n-th transaction
//   write-for <ms>      -> "committed <t>" after each commit, then "wrote <n>"
//   append <k>          -> "appended": k rows the workload never makes,
//                          appended under the exclusive lock, left uncommitted
//   read                -> "read <t>" | "mismatch <t> <what>"
//   read-for <ms>       -> "reads <n> mismatches <m> last <t> longest <us>",
//                          the first mismatches told on the standard error stream
// A read that the engine ends with an error is a mismatch.
//   close               -> "closed"
// Another command that the engine refuses is answered "error <code>"; a
// read that finds an older transaction than the one before it is a mismatch.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "tests/engine/helpers/table_workload.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMismatchesTold = 10;  // a broken engine could fill the test's output otherwise

void reply(const std::string& text) {
  printf("%s\n", text.c_str());
  fflush(stdout);
}

class ViewClient {
 public:
  bool open(const std::string& name, const std::string& file, int mode, nat4 timeout, nat4 seed) {
    db = std::make_unique<dbDatabase>(static_cast<nat1>(mode));
    model.seed = seed;
    return db->open(name.c_str(), file.c_str(), timeout);
  }

  // The next transaction of the sequence; returns its number.
  nat4 writeOne() {
    db->beginTransaction(dbDatabase::dbExclusiveLock);
    model.replayTo(state.transaction());
    nat4 t = model.transaction + 1;
    if ((model.seed + t) % 7 == 0) {  // work drawn for no transaction, rolled back
      if (!ledger::run(*db, *table, model.plan(t + 1000000))) throw std::runtime_error("the workload lost its rows");
      db->rollback();
      db->beginTransaction(dbDatabase::dbExclusiveLock);
      model.replayTo(state.transaction());
      t = model.transaction + 1;
    }
    if (!ledger::run(*db, *table, model.plan(t))) throw std::runtime_error("the workload lost its rows");
    state.setTransaction(*db, t);
    db->commit();
    return t;
  }

  void append(int k) {
    db->beginTransaction(dbDatabase::dbExclusiveLock);
    model.replayTo(state.transaction());
    for (int i = 0; i < k; i++) {
      ledger::Op op(ledger::Op::insert, 100000000 + i, "appended" + std::to_string(i));
      op.rank = i % ledger::kRanks;
      op.note = ledger::text(40, i);
      op.amount = i;
      op.memo = "";
      table->insert(*db, op);
    }
  }

  // One reading transaction; "" when it matched the ledger, else what
  // differed, or the error that ended it (the transaction is ended then too).
  std::string readOne(nat4& t) {
    std::string found;
    try {
      t = state.transaction();
      if (t < model.transaction) {
        found = "went back from " + std::to_string(model.transaction);
      } else {
        model.replayTo(t);
        found = ledger::difference(table->rows(), model.rows);
        if (found.empty() && table->scanned() != ids()) found = "a scan selects " + ledger::idList(table->scanned());
        if (found.empty()) found = ledger::codeMismatch(*table, model);
        if (found.empty()) found = ledger::rankMismatch(*table, model);
      }
      db->commit();
    } catch (const dbException& e) {
      db->rollback();
      found = "error " + std::to_string(e.getErrCode());
    }
    return found;
  }

  void close() { db->close(); }

 private:
  std::vector<int4> ids() const {
    std::vector<int4> all;
    for (const auto& [id, row] : model.rows) all.push_back(id);
    return all;
  }

  std::unique_ptr<ledger::Table> table = ledger::declare(0);
  ledger::State state;
  ledger::Model model;
  std::unique_ptr<dbDatabase> db;
};

Clock::time_point after(long milliseconds) { return Clock::now() + std::chrono::milliseconds(milliseconds); }

}  // namespace

int main() {
  ViewClient client;
  char buf[1024];
  while (fgets(buf, sizeof buf, stdin)) {
    std::istringstream line(buf);
    std::string cmd;
    line >> cmd;
    try {
      if (cmd == "open") {
        std::string name, file, timeout;
        int mode;
        nat4 seed;
        line >> name >> file >> mode >> timeout >> seed;
        nat4 wait = timeout == "-" ? dbWaitForever : static_cast<nat4>(std::stoul(timeout));
        reply(client.open(name, file, mode, wait, seed) ? "open" : "failed");
      } else if (cmd == "write") {
        int n;
        line >> n;
        nat4 t = 0;
        for (int i = 0; i < n; i++) t = client.writeOne();
        reply("committed " + std::to_string(t));
      } else if (cmd == "write-for") {
        long ms;
        line >> ms;
        int n = 0;
        for (auto end = after(ms); Clock::now() < end; n++) reply("committed " + std::to_string(client.writeOne()));
        reply("wrote " + std::to_string(n));
      } else if (cmd == "append") {
        int k;
        line >> k;
        client.append(k);
        reply("appended");
      } else if (cmd == "read") {
        nat4 t;
        std::string found = client.readOne(t);
        reply(found.empty() ? "read " + std::to_string(t) : "mismatch " + std::to_string(t) + " " + found);
      } else if (cmd == "read-for") {
        long ms;
        line >> ms;
        int reads = 0, mismatches = 0;
        nat4 t = 0;
        Clock::duration longest{};
        for (auto end = after(ms); Clock::now() < end; reads++) {
          auto start = Clock::now();
          std::string found = client.readOne(t);
          longest = std::max(longest, Clock::now() - start);
          if (!found.empty() && ++mismatches <= kMismatchesTold) {
            fprintf(stderr, "mismatch at transaction %u: %s\n", t, found.c_str());
          }
        }
        reply("reads " + std::to_string(reads) + " mismatches " + std::to_string(mismatches) + " last " +
              std::to_string(t) + " longest " +
              std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
      } else if (cmd == "close") {
        client.close();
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
