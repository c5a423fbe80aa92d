// The evaluator on records stored in a real database: values of every node
// family, the run-time errors, LIKE, substring search, EXISTS and its bound,
// and selects through cursors.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/datetime.h"
#include "engine/describe.h"
#include "engine/query/compiler.h"
#include "engine/query/cursor.h"
#include "engine/query/evaluator.h"
#include "tests/support/error_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// One record type with a field for each kind of value the evaluator reads: integers of several
// widths, reals, a boolean, a string, arrays of each element kind, references, a date and time,
// and a two-byte raw field that the raw-parameter queries compare byte by byte.
struct Sample {
  int4 x;
  int2 small;
  int8 big;
  real4 f;
  real8 w;
  bool flag;
  char const* name;
  dbArray<int4> nums;
  dbArray<int1> bytes;
  dbArray<real8> reals;
  dbArray<bool> flags;
  dbArray<char const*> words;
  // SetUp links the records into a chain: the second's boss is the first, the third's boss is the
  // second, and the first's stays null.
  dbReference<Sample> boss;
  dbArray<dbReference<Sample>> friends;
  dbDateTime born;
  struct Code {
    // The three records hold "bb", "az" and "ca", so the raw comparisons below can place one
    // record below, one equal to and one above the key "bb".
    char bytes[2];
  } code;
  TYPE_DESCRIPTOR((FIELD(x), FIELD(small), FIELD(big), FIELD(f), FIELD(w), FIELD(flag), FIELD(name), FIELD(nums),
                   FIELD(bytes), FIELD(reals), FIELD(flags), FIELD(words), FIELD(boss), FIELD(friends), FIELD(born), RAWFIELD(code)));
};

// A second table that also has an int4 field named x, so the same condition text "x = 1" compiles
// against either table.
struct Pair {
  int4 x;
  TYPE_DESCRIPTOR((FIELD(x)));
};

}  // namespace

REGISTER(Sample);
REGISTER(Pair);

namespace {

// A value converted out of the context that held it.
struct Result {
  // Which member is meaningful depends on the type: i holds integers and booleans (as 0 or 1), f
  // holds reals, s holds strings, and oid holds anything else.
  nat1 type;
  int8 i = 0;
  real8 f = 0;
  std::string s;
  oid_t oid = 0;
};

// Each test gets a new database that holds three Sample records, built so that references, arrays
// and strings have known values to check against.
class EvaluatorTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string dbName = uniqueName("eval");
  RecordingDatabase db;
  // SetUp sets these to the inserted records; an oid of 0 passed to the helpers means the first
  // record.
  oid_t first = 0, second = 0, third = 0;

  void SetUp() override {
    ASSERT_TRUE(db.open(dbName.c_str(), dir.file("eval.rvd").c_str()));
    int4 nums[] = {1, 2, 3};
    int1 bytes[] = {-1, 5};
    real8 reals[] = {0.5, 2.25};
    bool flags[] = {false};
    const char* words[] = {"one", "three"};
    // The braces value-initialize the record, so fields not assigned stay zero or empty; the first
    // record relies on this for "boss is null".
    Sample s{};
    s.x = 1;
    // The value -300 does not fit in a byte, so "small - 1" giving -301 shows the field is read as
    // a signed 16-bit value.
    s.small = -300;
    // The value 5000000000 is above the 32-bit range, so "x + big" = 5000000001 only holds if the
    // sum is computed in 64 bits.
    s.big = 5000000000;
    s.f = 0.5f;
    s.w = 2.5;
    s.name = "alpha";
    s.nums = dbArray<int4>(nums, 3);
    s.bytes = dbArray<int1>(bytes, 2);
    s.reals = dbArray<real8>(reals, 2);
    s.flags = dbArray<bool>(flags, 1);
    s.words = dbArray<const char*>(words, 2);
    s.born = dbDateTime(1593604800);  // 2020-07-01 12:00 UTC: July 1 in every time zone
    s.code = {{'b', 'b'}};
    first = insert(s).getOid();

    Sample t{};
    t.x = 2;
    t.name = "beta";
    t.flag = true;
    t.boss = dbReference<Sample>(first);
    int4 more[] = {7, 8};
    t.nums = dbArray<int4>(more, 2);
    t.code = {{'a', 'z'}};
    second = insert(t).getOid();

    Sample u{};
    u.x = 99;
    // The apostrophe ends a string literal in query text, which the LIKE select test depends on.
    u.name = "O'Brien";
    u.boss = dbReference<Sample>(second);
    // The third record's friends are [first, second], and friends[1] equals its boss; the
    // reference tests rely on both facts.
    dbReference<Sample> friends[] = {dbReference<Sample>(first), dbReference<Sample>(second)};
    u.friends = dbArray<dbReference<Sample>>(friends, 2);
    // The third record's nums are {5, 1}. The 1 at index 1 is what makes the guarded EXISTS true
    // for this record alone.
    int4 ones[] = {5, 1};
    u.nums = dbArray<int4>(ones, 2);
    u.code = {{'c', 'a'}};
    third = insert(u).getOid();
  }
  void TearDown() override { db.close(); }

  // This is the row that describes the Sample table. Every dbInheritedAttribute that the tests
  // build takes it as the table argument.
  byte* tableRow() { return db.getRow(Sample::dbDescriptor.tableId); }

  // The value of expr for the record oid, compiled as an ORDER BY expression
  // (in parentheses, which the ORDER BY item takes as its own).
  Result eval(const std::string& expr, oid_t oid = 0) {
    std::string text = "order by (" + expr + ")";
    dbQuery q(text.c_str());
    // The result starts as etVoid, so a compile failure returns a type that none of the typed
    // helpers accept, and their type check fails as well.
    Result r{etVoid, 0, 0, "", 0};
    if (!db.getThreadContext()->getCompiler().compile(&db, &Sample::dbDescriptor, q)) {
      ADD_FAILURE() << "does not compile: " << expr;
      return r;
    }
    // A null expr means the ORDER BY item compiled to a plain field, with no expression node for
    // dbEvaluate to run.
    if (q.order->expr == nullptr) {
      ADD_FAILURE() << "a plain field: " << expr;
      return r;
    }
    if (oid == 0) oid = first;
    dbInheritedAttribute attr(&db, db.getRow(oid), oid, tableRow(), nullptr);
    dbExprValue v;
    dbEvaluate(q.order->expr, attr, v);
    r.type = q.order->expr->type;
    switch (r.type) {
      case etInteger: r.i = v.ivalue; break;
      case etBoolean: r.i = v.bvalue != 0; break;
      case etReal: r.f = v.fvalue; break;
      case etString:
        // A string's size includes its terminating null. For example, 'abc' arrives with size 4,
        // so 3 characters are copied, and the next check confirms byte 3 is the null.
        r.s = std::string(v.str.base, v.str.size - 1);
        EXPECT_EQ(v.str.base[v.str.size - 1], '\0') << expr;
        break;
      // Results that are not integer, boolean, real or string are taken as object identifiers;
      // references are the case these tests use.
      default: r.oid = v.oid; break;
    }
    return r;
  }
  int8 integer(const std::string& expr) {
    Result r = eval(expr);
    // The type check catches an expression whose type differs from the test's assumption, for
    // example "7 / 2" having to stay integer rather than become 3.5.
    EXPECT_EQ(r.type, etInteger) << expr;
    return r.i;
  }
  real8 real(const std::string& expr) {
    Result r = eval(expr);
    EXPECT_EQ(r.type, etReal) << expr;
    return r.f;
  }
  bool boolean(const std::string& expr, oid_t oid = 0) {
    Result r = eval(expr, oid);
    EXPECT_EQ(r.type, etBoolean) << expr;
    return r.i != 0;
  }
  // A table of conditions with the value each has on a record (0: the first).
  struct BooleanCase {
    std::string expr;
    bool value;
    // A record of 0 reaches eval unchanged, and eval turns it into the first record.
    oid_t record = 0;
  };
  void expectBooleans(const std::vector<BooleanCase>& cases) {
    for (const BooleanCase& c : cases) EXPECT_EQ(boolean(c.expr, c.record), c.value) << c.expr << " on " << c.record;
  }
  // The exception that evaluating expr throws, or one with class -1.
  dbException failure(const std::string& expr, oid_t oid = 0) {
    try {
      eval(expr, oid);
    } catch (const dbException& e) {
      return e;
    }
    // When nothing throws, the returned class matches no expected error code, so the caller's
    // check fails instead of passing silently.
    return dbException(-1);
  }
  // The identifiers a cursor selects with the condition.
  std::vector<oid_t> select(dbQuery& q) {
    dbCursor<Sample> cursor;
    std::vector<oid_t> oids;
    // select returns how many records match. With zero there is no current record, so the loop is
    // skipped.
    if (cursor.select(q, dbViewOnly) > 0) {
      // After select the cursor already stands on the first match, so the body runs before next.
      // next returns null past the last record, which ends the loop.
      do {
        oids.push_back(cursor.currentId());
      } while (cursor.next());
    }
    return oids;
  }
  std::vector<oid_t> select(const char* condition) {
    dbQuery q(condition);
    return select(q);
  }
};

TEST_F(EvaluatorTest, IntegerArithmeticAndPower) {
  struct Case {
    const char* expr;
    int8 value;
  };
  // Integer power wraps in 64 bits: 2^64 gives 0 and 2^63 gives INT64_MIN. A negative exponent
  // truncates to 0 except for bases 1 and -1, where (-1)^-3 = -1. Division truncates toward zero
  // (-7/2 = -3). "and" and "or" act on bits (12 and 10 = 8), and "not 0" sets every bit, giving
  // -1.
  const Case cases[] = {
      {"2 ^ 10", 1024}, {"2 ^ 64", 0},   {"2 ^ -1", 0},   {"3 ^ -1", 0},    {"(-1) ^ -3", -1}, {"1 ^ -5", 1},
      {"2 ^ 63", INT64_MIN}, {"3 ^ 4", 81}, {"(-3) ^ 3", -27}, {"0 ^ 0", 1}, {"10 ^ 0", 1},
      {"7 / 2", 3},     {"-7 / 2", -3},  {"7 - 10", -3},  {"6 * -7", -42},  {"abs(-5)", 5},
      {"abs(-9223372036854775807 - 1)", INT64_MIN},  // the most negative value stays
      {"(-9223372036854775807 - 1) / -1", INT64_MIN},  // wraps instead of trapping
      {"9223372036854775807 + 1", INT64_MIN},
      {"12 and 10", 8}, {"12 or 3", 15},  {"not 0", -1},   {"-x", -1},       {"x + big", 5000000001},
      {"small - 1", -301},  {"length('abc')", 3}, {"length('')", 0}, {"length(nums) + 0", 3}, {"'abc'[0]", 97},
      {"name[4]", 'a'}, {"nums[2]", 3},  {"bytes[0]", -1},  {"integer(2.9)", 2}, {"integer(-2.9)", -2},
      {"born.month", 7}, {"born.year", 2020}, {"born.stamp + 0", 1593604800},
  };
  for (const Case& c : cases) EXPECT_EQ(integer(c.expr), c.value) << c.expr;
}

TEST_F(EvaluatorTest, RealArithmeticConversionsAndStrings) {
  struct RealCase {
    const char* expr;
    real8 value;
  };
  // "(-8.0) ^ 2" has an integer exponent and gives 64, while the run-time error cases show that
  // the same base with the real exponent 2.0 fails. "2 ^ 0.5" mixes an integer base with a real
  // exponent and gives a real.
  const RealCase reals[] = {
      {"(-8.0) ^ 2", 64.0},  {"2.0 ^ -2", 0.25}, {"4.0 ^ 0.5", 2.0},      {"2 ^ 0.5", std::pow(2.0, 0.5)},
      {"7.0 / 2", 3.5},      {"abs(-w)", 2.5},   {"f + w", 3.0},          {"real(x) / 4", 0.25},
      {"reals[1]", 2.25},
  };
  for (const RealCase& c : reals) EXPECT_EQ(real(c.expr), c.value) << c.expr;
  struct Case {
    const char* expr;
    const char* value;
  };
  // string() of a real prints six decimals (1.5 becomes "1.500000"). "'' || ''" checks a result
  // that holds only the terminator.
  const Case strings[] = {
      {"string(5)", "5"},          {"string(-42)", "-42"},     {"string(1.5)", "1.500000"},
      {"string(big)", "5000000000"}, {"upper(name)", "ALPHA"}, {"lower('MiXed')", "mixed"},
      {"name + '-' + 'x'", "alpha-x"}, {"'' || ''", ""},        {"string(x) + name", "1alpha"},
  };
  for (const Case& c : strings) EXPECT_EQ(eval(c.expr).s, c.value) << c.expr;
}

TEST_F(EvaluatorTest, RunTimeErrorsThrowThroughTheHandler) {
  struct Case {
    const char* expr;
    int error;
    const char* message;
    int arg;
  };
  // "x / (x - 1)" divides by zero only at run time, because x is 1 on the first record. "boss.x"
  // fails because the first record's boss is null.
  const Case cases[] = {
      {"7 / 0", ArithmeticError, "Division by zero", 0},
      {"7.0 / 0", ArithmeticError, "Division by zero", 0},
      {"x / (x - 1)", ArithmeticError, "Division by zero", 0},
      {"0 ^ -1", ArithmeticError, "Raise zero to negative power", 0},
      {"0.0 ^ -1", ArithmeticError, "Raise zero to negative power", 0},
      {"0.0 ^ -1.5", ArithmeticError, "Raise zero to negative power", 0},
      {"(-8.0) ^ 0.5", ArithmeticError, "Power operator returns complex result", 0},
      {"(-8.0) ^ 2.0", ArithmeticError, "Power operator returns complex result", 0},
      {"'abc'[3]", IndexOutOfRange, "Index 3 is out of range", 3},
      {"'abc'[-1]", IndexOutOfRange, "Index -1 is out of range", -1},
      {"nums[3]", IndexOutOfRange, "Index 3 is out of range", 3},
      {"boss.x", NullReference, "Null object reference is accessed", 0},
  };
  for (const Case& c : cases) {
    // The recorded errors are cleared per case, so the size check proves the handler ran exactly
    // once for each failing expression.
    db.errors.clear();
    dbException e = failure(c.expr);
    EXPECT_EQ(e.getErrCode(), c.error) << c.expr;
    EXPECT_STREQ(e.getMsg(), c.message) << c.expr;
    EXPECT_EQ(e.getArg(), c.arg) << c.expr;
    ASSERT_EQ(db.errors.size(), 1u) << c.expr;
    EXPECT_EQ(db.errors[0].error, c.error);
  }
}

TEST_F(EvaluatorTest, ComparisonsAndLike) {
  struct Case {
    const char* expr;
    bool value;
  };
  // LIKE is case-sensitive ('Abc' does not match 'abc'). "in" between strings is a substring test,
  // and the empty string is in every string. Both -1 and 255 find the stored byte -1 in bytes.
  // Mixed lists such as "x in (5.0, 1.0)" compare the integer field with reals.
  const Case cases[] = {
      {"'b' like 'b%'", true},       {"'ba' like '%a'", true},        {"'ac' like 'a_c'", false},
      {"'abc' like 'a_c'", true},    {"'' like '%'", true},           {"'' like '%%'", true},
      {"'' like '_'", false},        {"'abc' like 'abc'", true},      {"'abc' like 'ab'", false},
      {"'ab' like 'abc'", false},    {"'Abc' like 'abc'", false},     {"'xaxb' like '%a%b'", true},
      {"'aXbXc' like 'a%c'", true},  {"'abab' like '%ab'", true},     {"'abcb' like '%b%c'", false},
      {"'100%' like '100\\%' escape '\\'", true},
      {"'1000' like '100\\%' escape '\\'", false},
      {"'100' like '100\\%' escape '\\'", false},
      {"'a_b' like 'a!_b' escape '!'", true},
      {"'axb' like 'a!_b' escape '!'", false},
      {"'bc' in 'abcd'", true},      {"'abcde' in 'abc'", false},     {"'' in 'abc'", true},
      {"'d' in 'abc'", false},       {"'abc' in 'abc'", true},
      {"x = 1", true},               {"big > 4999999999", true},      {"w >= 2.5", true},
      {"w < 2.5", false},            {"f = 0.5", true},               {"'abc' < 'abd'", true},
      {"name = 'alpha'", true},      {"name <> 'alpha'", false},      {"name >= 'alpha'", true},
      {"x between 1 and 1", true},   {"x between 2 and 1 / 0", false},  // the upper bound is not evaluated
      {"w between 2 and 3", true},   {"name between 'a' and 'b'", true}, {"name between 'b' and 'c'", false},
      {"flag = false", true},        {"flag <> true", true},          {"boss = null", true},
      {"boss is null", true},        {"boss is not null", false},     {"current = first", true},
      {"last <> first", true},       {"2 in nums", true},             {"4 in nums", false},
      {"4294967298 in nums", true},  // low 32 bits
      {"-1 in bytes", true},         {"255 in bytes", true},          {"0.5 in reals", true},
      {"'three' in words", true},    {"'thre' in words", false},      {"words[1] = 'three'", true},
      {"length(words[0]) = 3", true}, {"exists i: ('hre' in words[i])", true},
      {"false in flags", true},      {"true in flags", false},        {"x in (5, 1)", true},
      {"x in (5.0, 1.0)", true},     {"x in (5, 6)", false},          {"name in ('a', 'alpha')", true},
      {"not x = 2", true},           {"x = 2 or w = 2.5", true},      {"x = 1 and w = 3", false},
      {"x = 2 and 1 / 0 = 1", false},  // AND stops at the false operand
      {"x = 1 or 1 / 0 = 1", true},
      {"length(nums) = 3 and nums[0] = 1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(boolean(c.expr), c.value) << c.expr;
}

TEST_F(EvaluatorTest, NaNComparesAsTheNegationsSay) {
  // < is computed as not >= and <= as not >, so a NaN operand makes both true.
  const std::string nan = "(1e308 * 10 - 1e308 * 10)";
  expectBooleans({
      {nan + " < 1.0", true},
      {nan + " <= 1.0", true},
      {nan + " > 1.0", false},
      {nan + " >= 1.0", false},
      {nan + " = " + nan, false},
      {nan + " between 0.0 and 1.0", true},
  });
  EXPECT_EQ(integer("integer(" + nan + ")"), INT64_MIN);  // no undefined conversion
}

// Whether text matches pattern, by trying every split at every "%".
bool likeByRecursion(const char* text, const char* pattern, char escape) {
  // An empty pattern matches only an empty text.
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '%') {
    // "%" tries every suffix of the text, including the empty one at the terminator, before giving
    // up.
    for (const char* t = text;; t++) {
      if (likeByRecursion(t, pattern + 1, escape)) return true;
      if (*t == '\0') return false;
    }
  }
  if (*text == '\0') return false;
  // An escape followed by a character matches that character literally. In rounds with escape '\0'
  // this branch never fires, because an empty pattern already returned, so '!' stays an ordinary
  // character.
  if (*pattern == escape && pattern[1] != '\0') return pattern[1] == *text && likeByRecursion(text + 1, pattern + 2, escape);
  // "_" matches any one character; the empty-text case has already returned false.
  return (*pattern == '_' || *pattern == *text) && likeByRecursion(text + 1, pattern + 1, escape);
}

TEST_F(EvaluatorTest, LikeAgreesWithMatchingByRecursion) {
  std::mt19937 random(42);
  for (int round = 0; round < 3000; round++) {
    // Texts are 0 to 8 characters from "abc", and patterns are 0 to 6 characters from "ab%_!". A
    // 'c' in the text can therefore only be matched by "_" or "%".
    std::string text(random() % 9, 'a');
    for (char& c : text) c = "abc"[random() % 3];
    std::string pattern(random() % 7, 'a');
    for (char& c : pattern) c = "ab%_!"[random() % 5];
    if (!pattern.empty() && pattern.back() == '!') pattern.pop_back();  // an escape needs a character
    // Odd rounds declare '!' as the escape, and even rounds compare '!' as a plain character.
    char escape = round % 2 ? '!' : '\0';
    std::string expr = "'" + text + "' like '" + pattern + "'" + (escape ? " escape '!'" : "");
    EXPECT_EQ(boolean(expr), likeByRecursion(text.c_str(), pattern.c_str(), escape)) << expr;
  }
}

TEST_F(EvaluatorTest, SubstringSearchAboveFiveHundredTwelveBytes) {
  std::mt19937 random(512);
  for (int round = 0; round < 300; round++) {
    // Texts are 513 to 912 characters of 'a' and 'b', always longer than 512 bytes.
    std::string text(513 + random() % 400, 'a');
    for (char& c : text) c = "ab"[random() % 2];
    std::string pattern(1 + random() % 8, 'a');
    // About one pattern character in three is 'c', which never occurs in the text. Such patterns
    // must report no match, for example "abca".
    for (char& c : pattern) c = "abc"[random() % 3 == 0 ? 2 : random() % 2];
    bool expected = text.find(pattern) != std::string::npos;
    EXPECT_EQ(boolean("'" + pattern + "' in '" + text + "'"), expected) << pattern;
  }
  // The needle sits at the very end: "xne" spans the boundary between the padding and the needle,
  // and "needles" runs one character past the end.
  const std::string longText = "'" + std::string(3000, 'x') + "needle'";
  expectBooleans({
      {"'needle' in " + longText, true},
      {"'xne' in " + longText, true},
      {"'needles' in " + longText, false},
      {"'' in " + longText, true},
  });
}

TEST_F(EvaluatorTest, TemporaryStringsOverflowTheScratchAreaIntoHeapBlocks) {
  std::string part(4000, 'q');
  // Three 4000-character literals concatenate to 12000 characters, more than the 8192-byte scratch
  // area allocateString fills below.
  EXPECT_EQ(integer("length('" + part + "' + '" + part + "' + '" + part + "')"), 12000);
  EXPECT_EQ(eval("upper('" + part + "') + lower('" + part + "')").s, std::string(4000, 'Q') + part);

  dbInheritedAttribute attr(&db, db.getRow(first), first, tableRow(), nullptr);
  char* a = attr.allocateString(8000);
  char* b = attr.allocateString(192);
  EXPECT_EQ(b, a + 8000);  // exactly fills the 8192 bytes
  EXPECT_EQ(attr.overflowCount(), 0);
  // The scratch area is full, so even one more byte goes to an overflow block.
  char* c = attr.allocateString(1);
  EXPECT_EQ(attr.overflowCount(), 1);
  c[0] = 'z';
  // Releasing frees the overflow blocks and rewinds the scratch area, so the next allocation
  // starts again at a.
  attr.releaseStrings();
  EXPECT_EQ(attr.overflowCount(), 0);
  EXPECT_EQ(attr.allocateString(10), a);
}

TEST_F(EvaluatorTest, ReferencesAndDereference) {
  // On the third record, boss.boss is the first ("alpha"), and friends[1].boss is the second's
  // boss, the first, which equals friends[0]. The third record is not among its own friends.
  expectBooleans({
      {"boss.x = 1", true, second},
      {"boss.boss.name = 'alpha'", true, third},
      {"friends[1] = boss", true, third},
      {"friends[1].boss = friends[0]", true, third},
      {"boss in friends", true, third},
      {"current in friends", false, third},
  });
  // The second record's boss is the first, whose boss is null, so the second dereference fails.
  dbException e = failure("boss.boss.x", second);
  EXPECT_EQ(e.getErrCode(), NullReference);
  EXPECT_EQ(db.lastMessage(), "");  // the handler got the class; it prints the text itself
}

TEST_F(EvaluatorTest, ExistsFindsAnElementAndStopsAtTheEndOfTheArray) {
  // The guarded body indexes only when x = 99: for the other records no
  // iteration depends on the variable, and the loop must end rather than repeat.
  const char* guarded = "exists i: (x = 99 and nums[i] = 1)";
  expectBooleans({
      {"exists i: (nums[i] = 3)", true},
      {"exists i: (nums[i] = 4)", false},
      {"exists i: (friends[i].x = 2)", true, third},
      {"exists i: exists j: (nums[i] = nums[j] + 2)", true},  // 3 = 1 + 2
      {"exists i: exists j: (nums[i] = nums[j] + 5)", false},
      {"exists i: (name[i] = 112)", true},  // 'p' in alpha
      {guarded, false, first},
      {guarded, true, third},
  });
  // Only the third record has x = 99 and a 1 in nums (at index 1).
  EXPECT_EQ(select(guarded), std::vector<oid_t>{third});
  const char* sometimes = "exists i: (length(name) = 4 or nums[i] = 7)";
  // "beta" has length 4, so the second matches without indexing. "alpha" (5) and "O'Brien" (7)
  // fall back to nums, and neither {1, 2, 3} nor {5, 1} holds 7.
  EXPECT_EQ(select(sometimes), std::vector<oid_t>{second});
}

TEST_F(EvaluatorTest, SelectScansTheRowsWithParametersAndBase) {
  EXPECT_EQ(select("x >= 2"), (std::vector<oid_t>{second, third}));
  EXPECT_EQ(select(""), (std::vector<oid_t>{first, second, third}));
  // Compiled as name like '%O': no name ends in O, not even O'Brien.
  EXPECT_EQ(select("name like '%O'Brien%'"), std::vector<oid_t>{});
  // Matching is case-sensitive, so only "O'Brien" holds an uppercase O.
  EXPECT_EQ(select("name like '%O%'"), std::vector<oid_t>{third});
  EXPECT_EQ(select("name like '%ta'"), std::vector<oid_t>{second});
  EXPECT_EQ(select("boss = null"), std::vector<oid_t>{first});
  EXPECT_EQ(select("x = "), std::vector<oid_t>{}) << "a query that does not compile selects nothing";

  int4 limit = 2;
  const char* text = "beta";
  char chars[8] = "alpha";
  dbReference<Sample> ref(first);
  // The parameters are read each time the query runs, so changing limit alters the next select
  // without building a new query. With limit 2: x < 2 and chars = name select the first, and name
  // = "beta" and boss = first select the second. The third has x = 99 and boss second.
  dbQuery byValue("x < ", &limit, " or name = ", &text, " or ", &chars, " = name or boss = ", &ref);
  EXPECT_EQ(select(byValue), (std::vector<oid_t>{first, second}));
  limit = 100;
  // Raising the limit to 100 lets x < 100 add the third.
  EXPECT_EQ(select(byValue), (std::vector<oid_t>{first, second, third}));

  struct Filter {
    int4 low;
    int4 high;
  } filter{2, 50};
  // These parameters are read at offsets within the object passed to select. With low 2 and high
  // 50, only x = 2 qualifies, since 1 is too low and 99 too high.
  dbQuery byBase("x between ", dbParameterAt<int4>(offsetof(Filter, low)), " and ",
                 dbParameterAt<int4>(offsetof(Filter, high)));
  dbCursor<Sample> cursor;
  EXPECT_EQ(cursor.select(byBase, dbViewOnly, &filter), 1);
  EXPECT_EQ(cursor.currentId(), second);

  char key[2] = {'b', 'b'};
  dbQuery raw("code >= ", dbRawParameter{key});
  // Against "bb", the first ("bb") is equal and the third ("ca") is above, while the second ("az")
  // is below.
  EXPECT_EQ(select(raw), (std::vector<oid_t>{first, third}));
  dbQuery rawBelow(dbRawParameter{key}, " > code");
  EXPECT_EQ(select(rawBelow), std::vector<oid_t>{second});
  char high[2] = {'b', 'z'};
  dbQuery rawBetween("code between ", dbRawParameter{key}, " and ", dbRawParameter{high});
  // Only "bb" lies between "bb" and "bz"; "ca" is above the upper bound.
  EXPECT_EQ(select(rawBetween), std::vector<oid_t>{first});

  cursor.setMaxRecords(1);
  // byValue now matches all three records, but the limit caps the count at 1.
  EXPECT_EQ(cursor.select(byValue, dbViewOnly), 1);
}

// A handler that returns for every class still must not let the evaluation
// go on with a meaningless value.
class ReturningDatabase : public dbDatabase {
 public:
  int reported = 0;
  // Counts each call and returns normally for every error class.
  void handleError(dbErrorClass, const char*, int) override { reported++; }
};

TEST(EvaluatorHandlerTest, ErrorsThrowEvenWhenTheHandlerReturns) {
  ReturningDatabase db;
  dbQueryCompiler compiler;
  // The index error comes first, and the reported count of 1 shows that the division by zero is
  // never reached.
  dbQuery q("'abc'[5] = 1 or 1 / 0 = 1");
  ASSERT_TRUE(compiler.compile(&db, &Sample::dbDescriptor, q));
  byte record[64] = {};
  // The condition reads no field, and the attribute here is given zeroed record bytes and no table
  // row.
  dbInheritedAttribute attr(&db, record, 0, nullptr, nullptr);
  dbExprValue v;
  try {
    dbEvaluate(q.tree, attr, v);
    ADD_FAILURE() << "no exception";
  } catch (const dbException& e) {
    EXPECT_EQ(e.getErrCode(), IndexOutOfRange);
    EXPECT_EQ(e.getArg(), 5);
  }
  EXPECT_EQ(db.reported, 1);
}

// The query is compiled for Sample first; a Pair cursor then recompiles it for Pair, and the
// unchanged tree pointer shows that a second select on the same table compiles nothing.
TEST_F(EvaluatorTest, QueryIsRecompiledForTheTableOfEachCursor) {
  oid_t pair = insert(Pair{1}).getOid();
  dbQuery q("x = 1");
  EXPECT_EQ(select(q), std::vector<oid_t>{first});
  EXPECT_EQ(q.table, &Sample::dbDescriptor);
  dbCursor<Pair> pairs;
  EXPECT_EQ(pairs.select(q, dbViewOnly), 1);
  EXPECT_EQ(pairs.currentId(), pair);
  EXPECT_EQ(q.table, &Pair::dbDescriptor);
  dbExprNode* tree = q.tree;
  EXPECT_EQ(pairs.select(q, dbViewOnly), 1);
  EXPECT_EQ(q.tree, tree) << "compiled once per table";
}

TEST_F(EvaluatorTest, FailedCompilationBeginsNoTransaction) {
  // The commit ends the transaction left open by the inserts in SetUp, so no access flag is set
  // before the select.
  db.commit();
  dbDatabaseThreadContext* ctx = db.getThreadContext();
  ASSERT_FALSE(ctx->readAccess || ctx->writeAccess);
  dbCursor<Sample> cursor;
  // Comparing the integer x with a string fails to compile, which returns 0 and sets no access
  // flag.
  EXPECT_EQ(cursor.select("x = 'a'"), 0);
  EXPECT_FALSE(ctx->readAccess || ctx->writeAccess);
  EXPECT_EQ(db.lastMessage(), "operands of relation operator should be of integer, real or string type");
  EXPECT_EQ(cursor.select("x = 1"), 1);
  EXPECT_TRUE(ctx->readAccess);
}

TEST_F(EvaluatorTest, ErrorDuringTheScanLeavesTheSelectByException) {
  dbCursor<Sample> cursor;
  // Evaluated on the first record, whose boss is null, this condition throws during the scan, and
  // select lets the exception through.
  dbQuery q("boss.x > 0");
  EXPECT_THROW(cursor.select(q, dbViewOnly), dbException);
}

}  // namespace
