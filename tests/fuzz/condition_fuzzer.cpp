// libFuzzer target: any text compiles or fails with a query error, and every
// condition that compiles evaluates on a stored record or fails with an
// engine error, never with a crash; the same condition selects from stored
// Sample records whose table has indices, so index searches get every shape.
// A condition that compiles for the indexed table Indexed selects the same
// rows as on a copy of it without indices, which only a scan can answer.
// Bytes 1 to 12 of the input are parameters of the kinds qBool to
// qArrayOfRefPtr.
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
  TYPE_DESCRIPTOR((KEY(x, HASHED | INDEXED), FIELD(big), KEY(w, HASHED), FIELD(flag), KEY(name, INDEXED), FIELD(nums),
                   FIELD(words), KEY(boss, INDEXED), FIELD(friends), FIELD(born)));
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

// The values of the parameters, one of each kind.
struct Parameters {
  bool b = true;
  int1 i1 = 1;
  int2 i2 = 2;
  int4 i4 = 3;
  int8 i8 = -4;
  real4 r4 = 0.5f;
  real8 r8 = 2.5;
  char text[8] = "fuzz";
  const char* textPtr = "a%";
  dbReference<Sample> ref;
  dbArray<dbReference<Sample>> refs;
  dbArray<dbReference<Sample>>* refsPtr = &refs;
};

// The Sample record packed outside any database, and a database in memory
// holding three Sample records that refer to each other and the rows of
// Indexed and Plain. libFuzzer ends the process with
// exit(), which runs the destructor: the database is closed and its folder
// removed.
struct Fixture {
  QuietDatabase db;
  dbQueryCompiler compiler;
  std::vector<byte> record;
  dbTable tableRow{};
  std::string dir, file, name;
  Parameters params;
  std::vector<dbReference<Sample>> storedRefs;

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
    for (int i = 0; i < 3; i++) {
      s.x = i;
      s.name = i == 0 ? "a" : i == 1 ? "fuzz" : "b";
      s.boss = i == 0 ? dbReference<Sample>() : storedRefs[0];
      s.friends = dbArray<dbReference<Sample>>(storedRefs.data(), storedRefs.size());
      storedRefs.emplace_back(db.insertRecord(&table, &s));
    }
    params.ref = storedRefs[1];
    params.refs = dbArray<dbReference<Sample>>(storedRefs.data(), storedRefs.size());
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

  // Appends the text, with the bytes 1 to 12 in it made parameters, to q;
  // pieces keeps the texts alive.
  void buildQuery(dbQuery& q, const std::string& text, std::vector<std::string>& pieces) {
    pieces.assign(1, std::string());
    for (char c : text) {
      if (c < 1 || c > 12) {
        pieces.back() += c;
        continue;
      }
      pieces.emplace_back();
    }
    Parameters& p = params;
    size_t k = 0;
    for (char c : text) {
      if (c < 1 || c > 12) continue;
      q.add(pieces[k++].c_str());
      switch (c) {
        case qBool: q.add(&p.b); break;
        case qInt1: q.add(&p.i1); break;
        case qInt2: q.add(&p.i2); break;
        case qInt4: q.add(&p.i4); break;
        case qInt8: q.add(&p.i8); break;
        case qReal4: q.add(&p.r4); break;
        case qReal8: q.add(&p.r8); break;
        case qStrArray: q.add(&p.text); break;
        case qStrPtr: q.add(&p.textPtr); break;
        case qReference: q.add(&p.ref); break;
        case qArrayOfRef: q.add(&p.refs); break;
        default: q.add(&p.refsPtr); break;
      }
    }
    q.add(pieces[k].c_str());
  }
};

template <class T>
std::vector<int4> selectIds(Fixture& f, const std::string& text, dbSelectStatistics& statistics) {
  std::vector<std::string> pieces;
  dbQuery q;
  f.buildQuery(q, text, pieces);
  statistics.clear();
  dbCursor<T> cursor;
  std::vector<int4> ids;
  if (cursor.select(q, dbViewOnly) > 0) {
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
    indexed = selectIds<Indexed>(f, text, s);
    scanned = selectIds<Plain>(f, text, s);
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
  std::vector<std::string> pieces;
  {
    dbQuery q;
    f.buildQuery(q, text, pieces);
    try {
      dbCursor<Sample> cursor;
      cursor.select(q, dbViewOnly);
    } catch (const dbException&) {
    }
    f.db.commit();
  }
  dbQuery q;
  f.buildQuery(q, text, pieces);
  if (f.compiler.compile(&f.db, &Sample::dbDescriptor, q)) {
    // The record outside the file refers to nothing, but parameters do.
    f.db.beginTransaction(dbDatabase::dbSharedLock);
    dbInheritedAttribute attr(&f.db, f.record.data(), 0, reinterpret_cast<byte*>(&f.tableRow), nullptr);
    dbExprValue value;
    try {
      dbEvaluate(q.tree, attr, value);
      for (dbOrderByNode* o = q.order; o != nullptr; o = o->next) {
        if (o->expr != nullptr) dbEvaluate(o->expr, attr, value);
      }
    } catch (const dbException&) {
    }
    f.db.commit();
  }
  compareIndexWithScan(f, text);
  return 0;
}
