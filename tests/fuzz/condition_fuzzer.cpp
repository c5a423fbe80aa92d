// libFuzzer target: any text compiles or fails with a query error, and every
// condition that compiles evaluates on a stored record or fails with an
// engine error, never with a crash; the same condition selects from a
// database whose table has indices, so index searches get every shape.
// Bytes 1 to 12 of the input are parameters of the kinds qBool to
// qArrayOfRefPtr.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/datetime.h"
#include "engine/describe.h"
#include "engine/query/compiler.h"
#include "engine/query/cursor.h"
#include "engine/query/evaluator.h"
#include "engine/table_record.h"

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

// Reports query errors without printing; throws every other class.
class QuietDatabase : public dbDatabase {
 public:
  void handleError(dbErrorClass error, const char* msg, int arg) override {
    if (error != QueryError) throw dbException(error, msg, arg);
  }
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

struct Fixture {
  dbQueryCompiler compiler;
  std::vector<byte> record;
  dbTable tableRow{};
  QuietDatabase stored;
  std::string file;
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

    // Three stored records that refer to each other.
    file = "/dev/shm/torvik-condition-fuzz-" + std::to_string(getpid()) + ".rvd";
    unlink(file.c_str());
    if (!stored.open(("condition_fuzz_" + std::to_string(getpid())).c_str(), file.c_str())) abort();
    unlink(file.c_str());  // the mapping keeps it while the process lives
    stored.beginTransaction(dbDatabase::dbExclusiveLock);
    for (int i = 0; i < 3; i++) {
      s.x = i;
      s.name = i == 0 ? "a" : i == 1 ? "fuzz" : "b";
      s.boss = i == 0 ? dbReference<Sample>() : storedRefs[0];
      s.friends = dbArray<dbReference<Sample>>(storedRefs.data(), storedRefs.size());
      storedRefs.emplace_back(stored.insertRecord(&table, &s));
    }
    stored.commit();
    params.ref = storedRefs[1];
    params.refs = dbArray<dbReference<Sample>>(storedRefs.data(), storedRefs.size());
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

}  // namespace

REGISTER(Sample);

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
    f.stored.commit();
  }
  dbQuery q;
  f.buildQuery(q, text, pieces);
  if (!f.compiler.compile(&f.stored, &Sample::dbDescriptor, q)) return 0;
  // The record outside the file refers to nothing, but parameters do.
  f.stored.beginTransaction(dbDatabase::dbSharedLock);
  dbInheritedAttribute attr(&f.stored, f.record.data(), 0, reinterpret_cast<byte*>(&f.tableRow), nullptr);
  dbExprValue value;
  try {
    dbEvaluate(q.tree, attr, value);
    for (dbOrderByNode* o = q.order; o != nullptr; o = o->next) {
      if (o->expr != nullptr) dbEvaluate(o->expr, attr, value);
    }
  } catch (const dbException&) {
  }
  f.stored.commit();
  return 0;
}
