// Runs the same workloads on this engine, on SQLite and on LMDB and prints,
// per workload, the median time of each and the ratio ours/peer.
//
//   peer_bench [--quick] [--records N]... [--only ENGINE] [--commits N] [--dir D] [--misses]
//
// Every engine and size runs in a child process of its own, so that its peak
// resident size is its own. Files go to a folder on the real disk, because
// the durable commits are measured. SQLite runs in WAL mode with
// synchronous=FULL, a 256 MB page cache and prepared statements; LMDB with
// its default, durable flags. The hash lookups of SQLite go through its
// primary key, the T-tree lookups through a second index; LMDB answers both
// with its one B-tree.
//
// A workload whose operations would exceed its time budget is cut short and
// marked with '~': a per-operation figure is then the median of the
// operations done, a total is extrapolated from them.
//
// The opens are timed with the page cache dropped (cold) and warm; after a
// cold open of its own, each of the first T-tree lookup, the first range and
// the first LIKE scan is timed as well: what a query costs before the file
// is in memory, read on demand.
//
// Beside the engines it measures the two floors their figures meet: the
// "flush floor", two 4 KiB writes each followed by fdatasync on the same
// disk, which is what a commit that must flush twice cannot go below; and
// the latency of one dependent memory access that misses every cache (a
// pointer chase through 512 MB), the unit of a lookup's cost at a size
// where its records no longer fit in the caches. Per commit it counts the
// pages each engine had written (the process's write_bytes, pages dirtied
// through a mapping included). This machine has no hardware event
// counters, so the engine reports itself how many index items and records
// each lookup touched (dbSelectStatistics).
//
// With --misses it runs only the lookups and ranges, each after a pass that
// warms the caches, and has valgrind's cache simulator dump its counts of
// each: bench/misses.sh runs it so and prints the misses per operation.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/describe.h"
#include "engine/query/cursor.h"
#include "engine/query/index_search.h"
#include "engine/query/query.h"

// The benchmark record. The key is kept twice, once per index kind, so that
// a condition on either member picks its index.
struct Row {
  int4 hkey;
  int4 tkey;
  int8 i8;
  real8 r8;
  char const* s;
  TYPE_DESCRIPTOR((KEY(hkey, HASHED), KEY(tkey, INDEXED), FIELD(i8), FIELD(r8), FIELD(s)));
};
REGISTER(Row);

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The 20-character string of a key: decimal digits that scatter keys, so a
// LIKE on a digit run selects few records without any order in the keys.
void stringOf(int4 key, char out[21]) {
  snprintf(out, 21, "%020llu", static_cast<unsigned long long>(key) * 11400714819323198485ull);
}
// The condition no index answers, in each engine's terms.
const char* const kLikeNeedle = "4242";
const char* const kLikeCondition = "s like '%4242%'";
const char* const kLikeSql = "SELECT i8 FROM row WHERE s LIKE '%4242%'";

enum Workload {
  wBulkInsert,
  wSingleCommit,
  wHashLookup,
  wTreeLookup,
  wRange,
  wRangeOrdered,
  wScan1,
  wScan2,
  wOpenCold,
  wOpenWarm,
  wFirstLookup,
  wFirstRange,
  wFirstScan,
  wUpdate,
  wCount
};
const char* const kWorkloadNames[wCount] = {
    "bulk insert, one commit", "single-record commit",   "lookup, hash index",
    "lookup, T-tree",          "range 1%, T-tree",       "range 1%, order by key",
    "LIKE scan, 1 thread",     "LIKE scan, 2 threads",   "open, cold cache",
    "open, warm cache",        "cold: first T-tree lookup", "cold: first range 1%",
    "cold: first LIKE scan",   "update 10%, one commit",
};
// Per operation (us) for the repeated single operations, whole (ms) for the rest.
bool perOperation(int w) { return w == wSingleCommit || w == wHashLookup || w == wTreeLookup; }

// What a child sends back to the parent through a pipe.
struct Result {
  double time[wCount] = {};  // median; seconds
  bool estimated[wCount] = {};
  long peakKb = 0;
  double fileMb = 0;
  double pagesPerCommit = 0;  // written by the process, the second flush's included
  long checksum = 0;      // of ranges and scans, compared across engines
  long wrongLookups = 0;  // lookups that did not find their record
  // Per lookup (hash, T-tree), where the engine counts them: index items
  // examined (hash items, T-tree nodes) and records read to compare keys.
  double probes[2] = {-1, -1};
  double keyReads[2] = {-1, -1};
};

// The operations every engine provides; one object per engine and database.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void create(const std::string& dir) = 0;
  virtual void insert(int4 key) = 0;
  virtual void commit() = 0;
  virtual void beginRead() = 0;
  virtual void endRead() = 0;
  virtual long lookup(int4 key, bool hash) = 0;           // i8 of the record, -1 when absent
  virtual long range(int4 low, int4 high, bool ordered) = 0;  // sum of i8 of [low, high]
  virtual long scan(int threads) = 0;                      // records whose s contains kLikeNeedle
  virtual void updateOne(int4 key) = 0;                    // i8 += 1
  virtual void close() = 0;
  virtual void open(int threads) = 0;  // of the created database, closed before
  virtual double fileBytes() = 0;     // allocated bytes of the database's files
  // Index items and records touched so far by this process's lookups, where
  // the engine counts them.
  virtual bool accessCounts(long& probes, long& keyReads) { return probes = keyReads = 0, false; }
};

double allocatedBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_blocks) * 512 : 0;
}

// ---- This engine

class OurEngine : public Engine {
 public:
  void create(const std::string& dir) override {
    file = dir + "/bench.rvd";
    name = "peerbench_" + std::to_string(getpid());
    open(1);
  }
  void open(int threads) override {
    // The program's own file geometry; only the scan threads vary.
    db = std::make_unique<dbDatabase>(dbDatabase::accessReadWrite, dbDatabase::dbDefaultInitFileSize,
                                      dbDatabase::dbDefaultExtensionQuantum, dbDatabase::dbDefaultInitIndexSize,
                                      threads);
    if (!db->open(name.c_str(), file.c_str())) exit(2);
  }
  void close() override {
    db->close();
    db.reset();
  }
  void insert(int4 key) override {
    char s[21];
    stringOf(key, s);
    ::insert(Row{key, key, int8(key) * 3, key * 0.5, s});
  }
  void commit() override { db->commit(); }
  void beginRead() override {}
  void endRead() override { db->commit(); }
  long lookup(int4 key, bool hash) override {
    param = key;
    dbCursor<Row> cursor;
    if (cursor.select(hash ? hashQuery : treeQuery, dbViewOnly) == 0) return -1;
    return cursor->i8;
  }
  long range(int4 low, int4 high, bool ordered) override {
    param = low;
    param2 = high;
    dbCursor<Row> cursor;
    long sum = 0;
    if (cursor.select(ordered ? orderedRangeQuery : rangeQuery, dbViewOnly) > 0) {
      do sum += cursor->i8;
      while (cursor.next());
    }
    return sum;
  }
  long scan(int) override {
    dbCursor<Row> cursor;
    return cursor.select(likeQuery, dbViewOnly);
  }
  void updateOne(int4 key) override {
    param = key;
    dbCursor<Row> cursor(dbForUpdate);
    if (cursor.select(hashQuery, dbForUpdate) == 0) return;
    cursor->i8 += 1;
    cursor.update();
  }
  double fileBytes() override { return allocatedBytes(file); }
  bool accessCounts(long& probes, long& keyReads) override {
    const dbSelectStatistics& s = dbSelectStatistics::ofThisThread();
    probes = s.probes;
    keyReads = s.keyReads;
    return true;
  }

 private:
  std::string file, name;
  std::unique_ptr<dbDatabase> db;
  int4 param = 0, param2 = 0;
  dbQuery hashQuery{"hkey = ", &param};
  dbQuery treeQuery{"tkey = ", &param};
  dbQuery rangeQuery{"tkey between ", &param, " and ", &param2};
  dbQuery orderedRangeQuery{"tkey between ", &param, " and ", &param2, " order by tkey"};
  dbQuery likeQuery{kLikeCondition};
};

// ---- SQLite

void sqliteCheck(int rc, sqlite3* db, int expected = SQLITE_OK) {
  if (rc != expected) {
    fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    exit(2);
  }
}

class SqliteEngine : public Engine {
 public:
  void create(const std::string& dir) override {
    file = dir + "/bench.sqlite";
    open(1);
    exec("CREATE TABLE row(hkey INTEGER PRIMARY KEY, tkey INTEGER, i8 INTEGER, r8 REAL, s TEXT)");
    exec("CREATE INDEX row_tkey ON row(tkey)");
    prepare();
  }
  void open(int) override {
    sqliteCheck(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA cache_size=-262144");
    if (haveTable()) prepare();
  }
  void close() override {
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    statements.clear();
    sqlite3_close(db);
  }
  void insert(int4 key) override {
    if (!inTransaction) exec("BEGIN"), inTransaction = true;
    char s[21];
    stringOf(key, s);
    sqlite3_bind_int(insertStmt, 1, key);
    sqlite3_bind_int(insertStmt, 2, key);
    sqlite3_bind_int64(insertStmt, 3, int8(key) * 3);
    sqlite3_bind_double(insertStmt, 4, key * 0.5);
    sqlite3_bind_text(insertStmt, 5, s, 20, SQLITE_TRANSIENT);
    stepDone(insertStmt);
  }
  void commit() override {
    if (inTransaction) exec("COMMIT"), inTransaction = false;
  }
  void beginRead() override { exec("BEGIN"), inTransaction = true; }
  void endRead() override { commit(); }
  long lookup(int4 key, bool hash) override {
    sqlite3_stmt* st = hash ? hashStmt : treeStmt;
    sqlite3_bind_int(st, 1, key);
    long v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    return v;
  }
  long range(int4 low, int4 high, bool ordered) override {
    sqlite3_stmt* st = ordered ? orderedRangeStmt : rangeStmt;
    sqlite3_bind_int(st, 1, low);
    sqlite3_bind_int(st, 2, high);
    long sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return sum;
  }
  long scan(int) override {
    long n = 0;
    while (sqlite3_step(likeStmt) == SQLITE_ROW) n++;
    sqlite3_reset(likeStmt);
    return n;
  }
  void updateOne(int4 key) override {
    if (!inTransaction) exec("BEGIN"), inTransaction = true;
    sqlite3_bind_int(updateStmt, 1, key);
    stepDone(updateStmt);
  }
  double fileBytes() override { return allocatedBytes(file) + allocatedBytes(file + "-wal"); }

 private:
  std::string file;
  sqlite3* db = nullptr;
  bool inTransaction = false;
  std::vector<sqlite3_stmt*> statements;
  sqlite3_stmt *insertStmt, *hashStmt, *treeStmt, *rangeStmt, *orderedRangeStmt, *likeStmt, *updateStmt;

  void exec(const char* sql) { sqliteCheck(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }
  void stepDone(sqlite3_stmt* st) {
    sqliteCheck(sqlite3_step(st), db, SQLITE_DONE);
    sqlite3_reset(st);
  }
  bool haveTable() {
    sqlite3_stmt* st;
    sqliteCheck(sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name='row'", -1, &st, nullptr), db);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
  }
  sqlite3_stmt* statement(const std::string& sql) {
    sqlite3_stmt* st;
    sqliteCheck(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db);
    statements.push_back(st);
    return st;
  }
  void prepare() {
    insertStmt = statement("INSERT INTO row VALUES(?, ?, ?, ?, ?)");
    hashStmt = statement("SELECT i8 FROM row WHERE hkey = ?");
    treeStmt = statement("SELECT i8 FROM row WHERE tkey = ?");
    rangeStmt = statement("SELECT i8 FROM row WHERE tkey BETWEEN ? AND ?");
    orderedRangeStmt = statement("SELECT i8 FROM row WHERE tkey BETWEEN ? AND ? ORDER BY tkey");
    likeStmt = statement(kLikeSql);
    updateStmt = statement("UPDATE row SET i8 = i8 + 1 WHERE hkey = ?");
  }
};

// ---- LMDB

void lmdbCheck(int rc) {
  if (rc != 0) {
    fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
    exit(2);
  }
}

struct LmdbValue {
  int8 i8;
  real8 r8;
  char s[21];
};

class LmdbEngine : public Engine {
 public:
  void create(const std::string& dir) override {
    path = dir + "/lmdb";
    mkdir(path.c_str(), 0755);
    open(1);
  }
  void open(int) override {
    lmdbCheck(mdb_env_create(&env));
    lmdbCheck(mdb_env_set_mapsize(env, size_t(2) << 30));
    lmdbCheck(mdb_env_open(env, path.c_str(), 0, 0644));
    MDB_txn* txn;
    lmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn));
    lmdbCheck(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY | MDB_CREATE, &dbi));
    lmdbCheck(mdb_txn_commit(txn));
  }
  void close() override { mdb_env_close(env); }
  void insert(int4 key) override {
    beginWrite();
    LmdbValue v{int8(key) * 3, key * 0.5, {}};
    stringOf(key, v.s);
    put(key, v);
  }
  void commit() override {
    if (txn) lmdbCheck(mdb_txn_commit(txn));
    txn = nullptr;
  }
  void beginRead() override { lmdbCheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)); }
  void endRead() override { commit(); }
  long lookup(int4 key, bool) override {
    const LmdbValue* v = get(key);
    return v ? v->i8 : -1;
  }
  long range(int4 low, int4 high, bool) override {
    MDB_cursor* cur;
    lmdbCheck(mdb_cursor_open(txn, dbi, &cur));
    MDB_val k{sizeof low, &low}, v;
    long sum = 0;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
         rc == 0 && *static_cast<int4*>(k.mv_data) <= high; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
      sum += static_cast<const LmdbValue*>(v.mv_data)->i8;
    mdb_cursor_close(cur);
    return sum;
  }
  long scan(int) override {
    MDB_cursor* cur;
    lmdbCheck(mdb_cursor_open(txn, dbi, &cur));
    MDB_val k, v;
    long n = 0;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
      n += strstr(static_cast<const LmdbValue*>(v.mv_data)->s, kLikeNeedle) != nullptr;
    mdb_cursor_close(cur);
    return n;
  }
  void updateOne(int4 key) override {
    beginWrite();
    const LmdbValue* v = get(key);
    if (!v) return;
    LmdbValue changed = *v;
    changed.i8 += 1;
    put(key, changed);
  }
  double fileBytes() override { return allocatedBytes(path + "/data.mdb"); }

 private:
  std::string path;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* txn = nullptr;

  void beginWrite() {
    if (!txn) lmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn));
  }
  void put(int4 key, const LmdbValue& value) {
    MDB_val k{sizeof key, &key}, v{sizeof value, const_cast<LmdbValue*>(&value)};
    lmdbCheck(mdb_put(txn, dbi, &k, &v, 0));
  }
  const LmdbValue* get(int4 key) {
    MDB_val k{sizeof key, &key}, v;
    return mdb_get(txn, dbi, &k, &v) == 0 ? static_cast<const LmdbValue*>(v.mv_data) : nullptr;
  }
};

// ---- The driver

struct Options {
  std::vector<int4> sizes;  // of the databases; 10 000 and 1 000 000 when none is given
  int only = -1;            // the one engine to run, -1 for all
  int commits = 10000;
  std::string dir = "/var/tmp";
  bool misses = false;  // the lookups and ranges only, for valgrind's cache simulator
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool dropPageCache() {
  sync();
  FILE* f = fopen("/proc/sys/vm/drop_caches", "w");
  if (!f) return false;
  bool ok = fputs("1", f) >= 0;
  return fclose(f) == 0 && ok;
}

// Runs `op` on up to `count` operations within a time budget; returns the
// median time of one operation (perOp) or the time of all, extrapolated
// when the budget cut the run short.
double timed(int count, double budget, bool perOp, bool& estimated, const std::function<void(int)>& op) {
  std::vector<double> times;
  Clock::time_point start = Clock::now();
  int done = 0;
  for (; done < count; done++) {
    Clock::time_point t = Clock::now();
    op(done);
    times.push_back(secondsSince(t));
    if (secondsSince(start) > budget && done + 1 < count) {
      estimated = true;
      done++;
      break;
    }
  }
  if (perOp) return median(times);
  return secondsSince(start) * count / done;
}

// Bytes this process has had written to files so far: pages dirtied through
// a mapping count as written too.
long writtenBytes() {
  FILE* f = fopen("/proc/self/io", "r");
  if (!f) return -1;
  long bytes = -1;
  char line[128];
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "write_bytes: %ld", &bytes) == 1) break;
  fclose(f);
  return bytes;
}

const char* const kEngineNames[3] = {"Torvik", "SQLite", "LMDB"};

// The i-th of a sequence of positions below n that wanders over all of them.
size_t spread(int i, int4 n) { return static_cast<size_t>(int8(i) * 7919 % n); }

Result runEngine(int which, Engine& e, int4 n, const Options& opt) {
  Result r;
  std::string dir = opt.dir + "/torvik-peer-bench-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  std::mt19937 rng(15);
  std::vector<int4> keys(n);
  for (int4 i = 0; i < n; i++) keys[i] = i;
  std::shuffle(keys.begin(), keys.end(), rng);
  // Under the cache simulator nothing is cut short: its counts are divided
  // by the operations asked for.
  const double budget = opt.misses ? 1e9 : 5;
  auto repeat = [&](int w, int times, const std::function<void(int)>& op) {
    std::vector<double> t;
    for (int i = 0; i < times; i++) {
      Clock::time_point start = Clock::now();
      op(i);
      t.push_back(secondsSince(start));
    }
    r.time[w] = median(t);
  };
  // Runs a workload, with --misses first on other keys to warm the caches,
  // and then has the simulator dump the counts of the measured run under the
  // name "engine|records|operations|workload".
  auto simulated = [&](int w, long operations, const std::function<void(bool warm)>& run) {
    if (!opt.misses) return run(false);
    run(true);
    CALLGRIND_ZERO_STATS;
    run(false);
    std::string name = std::string(kEngineNames[which]) + "|" + std::to_string(n) + "|" +
                       std::to_string(operations) + "|" + kWorkloadNames[w];
    CALLGRIND_DUMP_STATS_AT(name.c_str());
  };

  e.create(dir);
  repeat(wBulkInsert, 1, [&](int) {
    for (int4 k : keys) e.insert(k);
    e.commit();
  });
  r.fileMb = e.fileBytes() / 1e6;

  e.beginRead();
  if (opt.misses) CALLGRIND_START_INSTRUMENTATION;
  // The lookups and the ranges of each pass read keys that no pass before
  // them read, so that none finds its records in the caches because an
  // earlier one left them there: measured passes 0 and 1, warming ones 2 and 3.
  auto pass = [](int workloadOfTwo, bool warm) { return workloadOfTwo + (warm ? 2 : 0); };
  const int lookups = 10000;
  for (int w : {wHashLookup, wTreeLookup})
    simulated(w, lookups, [&](bool warm) {
      long probesBefore, keyReadsBefore, probesAfter, keyReadsAfter;
      bool counted = e.accessCounts(probesBefore, keyReadsBefore);
      int done = 0;
      double t = timed(lookups, budget, true, r.estimated[w], [&](int i) {
        int4 key = keys[spread(pass(w - wHashLookup, warm) * lookups + i, n)];
        r.wrongLookups += e.lookup(key, w == wHashLookup) != int8(key) * 3;
        done++;
      });
      if (warm) return;
      r.time[w] = t;
      if (counted && e.accessCounts(probesAfter, keyReadsAfter)) {
        r.probes[w - wHashLookup] = double(probesAfter - probesBefore) / done;
        r.keyReads[w - wHashLookup] = double(keyReadsAfter - keyReadsBefore) / done;
      }
    });
  const int ranges = 5;
  for (int w : {wRange, wRangeOrdered})
    simulated(w, long(ranges) * (n / 100), [&](bool warm) {
      repeat(w, ranges, [&](int i) {
        int4 low = (n / 20) * (pass(w - wRange, warm) * ranges + i);
        r.checksum += e.range(low, low + n / 100 - 1, w == wRangeOrdered);
      });
    });
  if (!opt.misses) repeat(wScan1, 3, [&](int) { r.checksum += e.scan(1); });
  e.endRead();
  e.close();

  if (!opt.misses) {
    e.open(2);
    e.beginRead();
    repeat(wScan2, 3, [&](int) { r.checksum += e.scan(2); });
    e.endRead();
    e.close();

    std::vector<double> coldTimes, warmTimes;
    for (int i = 0; i < 3; i++) {
      dropPageCache();
      Clock::time_point start = Clock::now();
      e.open(1);
      coldTimes.push_back(secondsSince(start));
      e.close();
    }
    for (int i = 0; i < 3; i++) {
      Clock::time_point start = Clock::now();
      e.open(1);
      warmTimes.push_back(secondsSince(start));
      e.close();
    }
    r.time[wOpenCold] = median(coldTimes);
    r.time[wOpenWarm] = median(warmTimes);
    // The first query of each kind right after a cold open: the file is not
    // in memory yet, and whatever the query needs is read on demand.
    for (int w : {wFirstLookup, wFirstRange, wFirstScan}) {
      std::vector<double> firstTimes;
      for (int i = 0; i < 3; i++) {
        dropPageCache();
        e.open(1);
        e.beginRead();
        Clock::time_point start = Clock::now();
        int4 low = (n / 20) * (i + 7);
        r.checksum += w == wFirstLookup ? e.lookup(keys[spread(i + 7, n)], false)
                      : w == wFirstRange ? e.range(low, low + n / 100 - 1, false)
                                         : e.scan(1);
        firstTimes.push_back(secondsSince(start));
        e.endRead();
        e.close();
      }
      r.time[w] = median(firstTimes);
    }
    e.open(1);

    r.time[wUpdate] = timed(n / 10, budget, false, r.estimated[wUpdate], [&](int i) {
      e.updateOne(keys[spread(i, n)]);
      if (i + 1 == n / 10) e.commit();
    });
    if (r.estimated[wUpdate]) e.commit();

    long writtenBefore = writtenBytes();
    int commits = 0;
    r.time[wSingleCommit] = timed(opt.commits, 6 * budget, true, r.estimated[wSingleCommit], [&](int i) {
      e.insert(n + i);
      e.commit();
      commits++;
    });
    r.pagesPerCommit = double(writtenBytes() - writtenBefore) / 4096 / commits;
    e.close();
  }

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  r.peakKb = ru.ru_maxrss;
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  return r;
}

// The flush floor: the median time of two 4 KiB writes at different places
// of a file on the benchmark's disk, each made durable by fdatasync.
double flushFloor(const std::string& dir) {
  std::string path = dir + "/torvik-flush-floor-" + std::to_string(getpid());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  static char page[4096];
  std::vector<double> times;
  bool ok = ftruncate(fd, 1 << 20) == 0 && fsync(fd) == 0;
  Clock::time_point start = Clock::now();
  for (int i = 0; ok && i < 1000 && secondsSince(start) < 3; i++) {
    Clock::time_point t = Clock::now();
    for (int k = 0; k < 2 && ok; k++) {
      page[0] = char(i);
      ok = pwrite(fd, page, sizeof page, off_t(4096) * (2 * (i % 64) + k)) == sizeof page && fdatasync(fd) == 0;
    }
    times.push_back(secondsSince(t));
  }
  ::close(fd);
  unlink(path.c_str());
  return ok && !times.empty() ? median(times) : 0;
}

// Nanoseconds of one load whose address comes from the load before it, each
// to a random cache line of a 512 MB block: a miss in every cache and, at
// 4 KiB pages, mostly in the TLB too, as a lookup's records are at 1 000 000
// records and more.
double dependentMissNs() {
  const size_t lines = (size_t(512) << 20) / 64;
  std::vector<size_t> order(lines);
  for (size_t i = 0; i < lines; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  struct alignas(64) Line {
    Line* next;
  };
  std::unique_ptr<Line[]> block(new Line[lines]);
  for (size_t i = 0; i < lines; i++) block[order[i]].next = &block[order[(i + 1) % lines]];
  const int steps = 2000000;
  Line* p = &block[order[0]];
  Clock::time_point start = Clock::now();
  for (int i = 0; i < steps; i++) p = p->next;
  double ns = secondsSince(start) * 1e9 / steps;
  return p != nullptr ? ns : 0;
}

std::unique_ptr<Engine> makeEngine(int which) {
  if (which == 0) return std::make_unique<OurEngine>();
  if (which == 1) return std::make_unique<SqliteEngine>();
  return std::make_unique<LmdbEngine>();
}

// Runs one engine at one size in a child process and reads its result.
bool runChild(int which, int4 n, const Options& opt, Result& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::unique_ptr<Engine> e = makeEngine(which);
    Result r = runEngine(which, *e, n, opt);
    bool ok = write(fds[1], &r, sizeof r) == sizeof r;
    _exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  bool ok = read(fds[0], &out, sizeof out) == sizeof out;
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Three significant digits or more, so that small figures keep their ratios.
void printFigure(double seconds, bool perOp, bool estimated) {
  double value = seconds * (perOp ? 1e6 : 1e3);
  char text[32];
  snprintf(text, sizeof text, "%s%.*f", estimated ? "~" : "", value < 1 ? 3 : value < 10 ? 2 : 1, value);
  printf(" %10s", text);
}

void printTable(int4 n, const Result (&r)[3], const bool (&ran)[3], double floor, bool cacheDropped) {
  printf("\n%d records                 Torvik     SQLite       LMDB  ours/SQLite  ours/LMDB\n", n);
  for (int w = 0; w < wCount; w++) {
    printf("%-24s", kWorkloadNames[w]);
    for (int e = 0; e < 3; e++) {
      if (ran[e]) {
        printFigure(r[e].time[w], perOperation(w), r[e].estimated[w]);
      } else {
        printf(" %10s", "-");
      }
    }
    // Peers scan on one thread: the two-thread row compares with that.
    int peerRow = w == wScan2 ? wScan1 : w;
    for (int e = 1; e < 3; e++) {
      if (ran[0] && ran[e]) {
        printf(" %12.2f", r[0].time[w] / r[e].time[peerRow]);
      } else {
        printf(" %12s", "-");
      }
    }
    printf("   %s\n", perOperation(w) ? "us/op" : "ms");
  }
  // The floor's ratios are each engine's commit over it.
  printf("%-24s", "flush floor, 2 fdatasync");
  printFigure(floor, true, false);
  printf(" %10s %10s", "", "");
  for (int e = 0; e < 3; e += 2) {
    if (ran[e] && floor > 0) {
      printf(" %12.2f", r[e].time[wSingleCommit] / floor);
    } else {
      printf(" %12s", "-");
    }
  }
  printf("   us/op  (ratios: Torvik's, LMDB's commit / floor)\n");
  printf("%-24s", "pages written per commit");
  for (int e = 0; e < 3; e++) {
    if (ran[e]) {
      printf(" %10.1f", r[e].pagesPerCommit);
    } else {
      printf(" %10s", "-");
    }
  }
  printf("\n");
  printf("%-24s %10.1f %10.1f %10.1f   MB\n", "file size", r[0].fileMb, r[1].fileMb, r[2].fileMb);
  printf("%-24s %10.1f %10.1f %10.1f   MB\n", "peak resident", r[0].peakKb / 1024.0, r[1].peakKb / 1024.0,
         r[2].peakKb / 1024.0);
  if (ran[0]) {
    for (int k = 0; k < 2; k++)
      printf("Torvik per %s: %.1f %s, %.1f records read for keys\n", k == 0 ? "hash lookup" : "T-tree lookup",
             r[0].probes[k], k == 0 ? "hash items examined" : "nodes visited", r[0].keyReads[k]);
  }
  for (int e = 0; e < 3; e++)
    if (r[e].wrongLookups) printf("(%s: %ld lookups went wrong)\n", kEngineNames[e], r[e].wrongLookups);
  if (!cacheDropped) printf("(the page cache could not be dropped: cold opens ran warm)\n");
  if ((ran[1] && r[0].checksum != r[1].checksum) || (ran[2] && r[0].checksum != r[2].checksum) ||
      (ran[1] && ran[2] && r[1].checksum != r[2].checksum))
    printf("(the engines disagree on the results: checksums %ld %ld %ld)\n", r[0].checksum, r[1].checksum,
           r[2].checksum);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool quick = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--quick")) {
      quick = true;
    } else if (!strcmp(argv[i], "--records") && i + 1 < argc) {
      int4 n = atoi(argv[++i]);
      if (n < 100) {
        fprintf(stderr, "--records needs at least 100\n");
        return 2;
      }
      opt.sizes.push_back(n);
    } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
      const char* name = argv[++i];
      for (int e = 0; e < 3; e++)
        if (!strcasecmp(name, kEngineNames[e])) opt.only = e;
      if (opt.only < 0) {
        fprintf(stderr, "--only takes torvik, sqlite or lmdb\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--commits") && i + 1 < argc) {
      opt.commits = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
      opt.dir = argv[++i];
    } else if (!strcmp(argv[i], "--misses")) {
      opt.misses = true;
    } else {
      fprintf(stderr, "usage: %s [--quick] [--records N]... [--only ENGINE] [--commits N] [--dir D] [--misses]\n",
              argv[0]);
      return 2;
    }
  }
  if (opt.sizes.empty()) opt.sizes = quick ? std::vector<int4>{10000} : std::vector<int4>{10000, 1000000};
  if (opt.misses && !RUNNING_ON_VALGRIND) {
    fprintf(stderr, "--misses counts in valgrind's cache simulator: run it through bench/misses.sh\n");
    return 2;
  }
  bool cacheDropped = !opt.misses && dropPageCache();
  if (!opt.misses) {
    printf("medians; single operations in microseconds, the rest in milliseconds; %d single-record commits\n",
           opt.commits);
    printf("one dependent memory access that misses the caches: %.0f ns\n", dependentMissNs());
    fflush(stdout);
  }
  bool failed = false;
  for (int4 n : opt.sizes) {
    Result r[3];
    bool ran[3] = {};
    for (int e = 0; e < 3; e++) {
      if (opt.only >= 0 && e != opt.only) continue;
      ran[e] = runChild(e, n, opt, r[e]);
      if (!ran[e]) {
        fprintf(stderr, "%s failed at %d records\n", kEngineNames[e], n);
        failed = true;
      }
    }
    if (!opt.misses) printTable(n, r, ran, flushFloor(opt.dir), cacheDropped);
    fflush(stdout);
  }
  return failed ? 1 : 0;
}
