// libFuzzer target: any text compiles or fails with a query error, and every
// condition that compiles evaluates on a stored record or fails with an
// engine error, never with a crash. A condition that compiles for the
// indexed table selects the same rows as on a copy of it without indices,
// which only a scan can answer.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/datetime.h"
#include "engine/describe.h"
#include "engine/query/compiler.h"
#include "engine/query/cursor.h"
#include "engine/query/evaluator.h"
#include "engine/query/index_search.h"
#include "engine/table_record.h"
#include "tests/support/error_capture.h"

namespace {

struct Sample {
  int4 x;
  int8 big;
  real8 w;
  bool flag;
  char const* name;
  dbArray<int4> nums;
  dbArray<char const*> words;
  dbReference<Sample> boss;  // null: the record lives outside any database
  dbArray<dbReference<Sample>> friends;
  dbDateTime born;
  TYPE_DESCRIPTOR((FIELD(x), FIELD(big), FIELD(w), FIELD(flag), FIELD(name), FIELD(nums), FIELD(words), FIELD(boss),
                   FIELD(friends), FIELD(born)));
};

// The same rows twice: in a table with an index on every scalar and text
// field, and in one without any. `id` tells the rows apart.
#define ROW_FIELDS   \
  int4 id;           \
  int4 x;            \
  int8 big;          \
  real8 w;           \
  real4 r4;          \
  bool flag;         \
  char const* name;  \
  dbArray<int4> nums;

struct Indexed {
  ROW_FIELDS
  TYPE_DESCRIPTOR((FIELD(id), KEY(x, HASHED | INDEXED), KEY(big, INDEXED), KEY(w, HASHED | INDEXED),
                   KEY(r4, INDEXED), KEY(flag, INDEXED), KEY(name, HASHED | INDEXED), FIELD(nums)));
};

struct Plain {
  ROW_FIELDS
  TYPE_DESCRIPTOR((FIELD(id), FIELD(x), FIELD(big), FIELD(w), FIELD(r4), FIELD(flag), FIELD(name), FIELD(nums)));
};

// The Sample record packed outside any database, and a database in memory
// holding the rows of Indexed and Plain. libFuzzer ends the process with
// exit(), which runs the destructor: the database is closed and its folder
// removed.
struct Fixture {
  QuietDatabase db;
  dbQueryCompiler compiler;
  std::vector<byte> record;
  dbTable tableRow{};
  std::string dir, file, name;

  Fixture() {
    Sample s{};
    s.x = 3;
    s.name = "fuzz";
    int4 nums[] = {1, 2, 3};
    s.nums = dbArray<int4>(nums, 3);
    const char* words[] = {"a", "bc"};
    s.words = dbArray<const char*>(words, 2);
    s.born = dbDateTime(1000000000);
    dbTableDescriptor& table = Sample::dbDescriptor;
    record.resize(table.columns->packedSize(reinterpret_cast<byte*>(&s), table.storedFixedSize));
    table.columns->pack(record.data(), reinterpret_cast<byte*>(&s), table.storedFixedSize);

    char pattern[] = "/dev/shm/tvt-condition-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    dir = pattern;
    file = dir + "/rows.rvd";
    name = "tvt_condition_fuzz_" + std::to_string(getpid());
    if (!db.open(name.c_str(), file.c_str())) abort();
    fillRows();
  }
  ~Fixture() {
    db.close();
    unlink(file.c_str());
    rmdir(dir.c_str());
  }

  void fillRows() {
    static const char* names[] = {"", "a", "ab", "abc", "b", "B", "a%", "a_b", "\xff", "zz"};
    static const real4 reals4[] = {0, 0.5f, 0.1f, -1, 1e30f, 3.25f};
    static const real8 reals8[] = {0, 0.5, 0.1, -1, 1e300, 2.5, -0.0};
    static int4 nums[] = {1, 2, 3, 5, 8};
    for (int4 i = 0; i < 60; i++) {
      Indexed row{i, i % 7 - 3, (static_cast<int8>(i % 5) - 2) << 33, reals8[i % 7], reals4[i % 6], i % 3 == 0,
                  names[i % 10], dbArray<int4>(nums, i % 6)};
      Plain copy{row.id, row.x, row.big, row.w, row.r4, row.flag, row.name, row.nums};
      insert(row);
      insert(copy);
    }
    db.commit();
  }
};

template <class T>
std::vector<int4> selectIds(const char* text, dbSelectStatistics& statistics) {
  statistics.clear();
  dbCursor<T> cursor;
  std::vector<int4> ids;
  if (cursor.select(text) > 0) {
    do ids.push_back(cursor->id);
    while (cursor.next());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The oracle: an index never changes which rows a condition selects.
void compareIndexWithScan(Fixture& f, const std::string& text) {
  dbSelectStatistics& s = dbSelectStatistics::ofThisThread();
  std::vector<int4> indexed, scanned;
  try {
    indexed = selectIds<Indexed>(text.c_str(), s);
    scanned = selectIds<Plain>(text.c_str(), s);
  } catch (const dbException&) {
    // An evaluation error: the two ways may meet it at different rows.
    f.db.commit();
    return;
  }
  f.db.commit();
  if (s.hashSearches + s.treeSearches + s.treeTraversals != 0) {
    fprintf(stderr, "the table without indices was searched through one: %s\n", text.c_str());
    abort();
  }
  if (indexed != scanned) {
    fprintf(stderr, "%zu rows through the index, %zu by the scan: %s\n", indexed.size(), scanned.size(), text.c_str());
    abort();
  }
}

}  // namespace

REGISTER(Sample);
REGISTER(Indexed);
REGISTER(Plain);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::string text(reinterpret_cast<const char*>(data), size);
  dbQuery q(text.c_str());
  if (f.compiler.compile(&f.db, &Sample::dbDescriptor, q)) {
    dbInheritedAttribute attr(&f.db, f.record.data(), 0, reinterpret_cast<byte*>(&f.tableRow), nullptr);
    dbExprValue value;
    try {
      dbEvaluate(q.tree, attr, value);
      for (dbOrderByNode* o = q.order; o != nullptr; o = o->next) {
        if (o->expr != nullptr) dbEvaluate(o->expr, attr, value);
      }
    } catch (const dbException&) {
    }
  }
  compareIndexWithScan(f, text);
  return 0;
}
