// torvik_db run as a program on a database that a helper wrote with the
// application tables compiled in (tests/tools/db/fixture.h): what it shows,
// its errors and exit statuses, and its reading beside a process that holds
// the database open and commits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/field_descriptor.h"
#include "engine/types.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/db/fixture.h"

extern char** environ;

namespace {

// What a bounded wait is waiting for; told when the watchdog fires.
const char* awaiting = "nothing";

void watchdogFired(int) {
  const char prefix[] = "torvik_db test timed out waiting for: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, awaiting, strlen(awaiting));
  (void)!write(2, "\n", 1);
  _exit(3);
}

// Arms the watchdog for one wait.
class Awaiting {
 public:
  explicit Awaiting(const char* what) {
    awaiting = what;
    signal(SIGALRM, watchdogFired);
    alarm(60);
  }
  ~Awaiting() { alarm(0); }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  int status;
  std::string out, err;
};

class TorvikDbTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Databases are known by name to every process: one of its own per test.
    name = uniqueName("Fixture");
    file = dir.file(name + ".rvd");
    ChildProcess writer(SHELL_FIXTURE, {"write", file, GetParam()});
    Awaiting a("the fixture to write its database");
    std::istringstream line(writer.readLine());
    std::string word;
    line >> word;
    ASSERT_EQ(word, "written");
    for (oid_t oid; line >> oid;) oids.push_back(oid);
    ASSERT_EQ(oids.size(), 13u);
    ASSERT_EQ(writer.wait(), 0);
  }

  // Runs torvik_db with the charset of the fixture and the arguments.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {TORVIK_DB_PROGRAM, "--charset", GetParam()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = dir.file("out"), err = dir.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      Awaiting a("torvik_db to end");
      waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
  }

  void TearDown() override { std::remove(("/dev/shm/" + name + ".in").c_str()); }  // the engine's lock file outlives its processes

  std::string id(int row) const { return std::to_string(oids[row]); }

  TempDir dir;
  std::string name;
  std::string file;
  std::vector<oid_t> oids;  // of the fixture's rows, in the order of insertion
};

TEST_P(TorvikDbTest, DumpShowsWhatWasStored) {
  Outcome messages = run({file, "dump", "MsgRecord", "--format", "json"});
  EXPECT_EQ(messages.status, 0) << messages.err;
  EXPECT_EQ(messages.out,
            "[\n"
            "  {\"oid\": " + id(0) + ", \"gcm_token\": \"token-1\", \"msg\": \"\", \"id\": \"shop\", \"title\": \"測試訊息\", "
            "\"content\": \"第一行\\n第二行, \\\"引號\\\"\", \"imgurl\": \"http://127.0.0.1/a.jpg\", \"mobile\": \"0912345678\"},\n"
            "  {\"oid\": " + id(1) + ", \"gcm_token\": \"token-2\", \"msg\": \"\", \"id\": \"shop\", \"title\": \"second\", "
            "\"content\": \"\", \"imgurl\": \"\", \"mobile\": \"0900000000\"}\n"
            "]\n");
  EXPECT_EQ(run({file, "dump", "MsgRecord", "--format", "csv", "--limit", "1"}).out,
            "oid,gcm_token,msg,id,title,content,imgurl,mobile\n" + id(0) +
                ",token-1,,shop,測試訊息,\"第一行\n第二行, \"\"引號\"\"\",http://127.0.0.1/a.jpg,0912345678\n");
  // nameA holds UTF-16LE text, remarkA bytes that are none.
  EXPECT_EQ(run({file, "dump", "Record", "--format", "csv"}).out,
            "oid,name,remark,namelen,remarklen,nameA,remarkA\n" + id(2) + ",王小明,,3,0,王小明,0x010203\n");
  EXPECT_EQ(run({file, "dump", "ColWidth", "--format", "csv"}).out,
            "oid,type,col,width\n" + id(3) + ",1,0,120\n" + id(4) + ",1,1,-5\n");
  EXPECT_EQ(run({file, "dump", "PrintPreviewSetup", "--format", "csv"}).out,
            "oid,pageSize,pageHeight,pageWidth\n" + id(5) + ",1,297,210.5\n");
  EXPECT_EQ(run({file, "dump", "Category", "--format", "csv", "--limit", "1"}).out, "oid,name\n" + id(6) + ",客戶\n");
  EXPECT_EQ(run({file, "dump", "RecordCategory", "--format", "csv"}).out,
            "oid,category,name,remark\n" + id(7) + "," + id(6) + ",rc,remark\n");
  EXPECT_EQ(run({file, "dump", "BackupRecord", "--format", "json"}).out,
            "[\n  {\"oid\": " + id(8) + ", \"lastBackupDate\": {\"stamp\": 1700000000}, \"everytime\": false, "
            "\"everyday\": true, \"lastBackup\": 0, \"totalBackup\": 0, \"path\": \"/backup\", \"path2\": \"\", "
            "\"backupPath\": false, \"backupPath2\": false, \"everyhour\": false, \"hour\": 23, \"isEveryTime\": false}\n]\n");
  EXPECT_EQ(run({file, "dump", "Sample", "--format", "json"}).out,
            "[\n  {\"oid\": " + id(9) + ", \"key\": 7, \"name\": \"seven\", \"big\": 1099511627776, \"ratio\": 0.5, "
            "\"flag\": true, \"pos\": {\"x\": 1, \"y\": -2}, \"tags\": [\"a\",\"b,c\"], \"numbers\": [-1,2,30000], "
            "\"parent\": 0, \"children\": [" + id(10) + "], \"code\": \"0x78797a\"},\n"
            "  {\"oid\": " + id(10) + ", \"key\": 8, \"name\": \"eight\", \"big\": -3, \"ratio\": -1.25, \"flag\": false, "
            "\"pos\": {\"x\": 0, \"y\": 0}, \"tags\": [], \"numbers\": [], \"parent\": " + id(9) +
            ", \"children\": [], \"code\": \"0x000102\"}\n]\n");
  Outcome table = run({file, "dump", "ColWidth"});
  EXPECT_EQ(table.out, "oid   type  col  width\n----  ----  ---  -----\n" + id(3) + "     1    0    120\n" + id(4) +
                           "     1    1     -5\n2 rows\n");
}

// A dump can be pasted into a bug report: a field named for a password or a
// key, or holding a private key, shows whether it is set, in every format and
// for select too.
TEST_P(TorvikDbTest, SecretsAreShownAsSetOrNotSetNeverAsThemselves) {
  const std::string header =
      "oid,serviceAccountKey,keyFile,gcmServerKey,vendorBaseUrl,vendorPassword,projectId,clientEmail,"
      "serviceAccountKeySet,gcmServerKeySet,vendorPasswordSet\n";
  const std::string row = id(11) + ",set,/keys/sa.json,not set,http://vendor.test/,set,,,false,false,false\n";
  EXPECT_EQ(run({file, "dump", "SystemSetup", "--format", "csv"}).out, header + row);
  EXPECT_EQ(run({file, "select", "SystemSetup", "vendorPassword = 'pw-kept-secret'", "--format", "csv"}).out,
            header + row);
  EXPECT_EQ(run({file, "dump", "Category", "--format", "csv"}).out,
            "oid,name\n" + id(6) + ",客戶\n" + id(12) + ",set\n");
  for (const char* format : {"csv", "json", "table"}) {
    for (const char* table : {"SystemSetup", "Category"}) {
      Outcome dump = run({file, "dump", table, "--format", format});
      EXPECT_EQ(dump.status, 0) << dump.err;
      for (const std::string& secret : {std::string("MIIEvQIBADAN"), std::string("PRIVATE KEY"), fixture::kVendorPassword}) {
        EXPECT_EQ(dump.out.find(secret), std::string::npos) << format << " " << table << "\n" << dump.out;
      }
    }
  }
  EXPECT_NE(run({file, "dump", "SystemSetup", "--format", "json"}).out.find(
                "\"serviceAccountKey\": \"set\", \"keyFile\": \"/keys/sa.json\", \"gcmServerKey\": \"not set\""),
            std::string::npos);
}

TEST_P(TorvikDbTest, TablesAndSchemaFollowTheDeclarations) {
  Outcome tables = run({file, "tables"});
  EXPECT_EQ(tables.status, 0);
  EXPECT_EQ(tables.out,
            "table              rows  fixed size  indices\n"
            "-----------------  ----  ----------  ---------------------------------------------\n"
            "JobRecipient          0          60\n"
            "BulkJob               0          68\n"
            "SystemSetup           1          71\n"
            "BackupRecord          1          41\n"
            "RecordCategory        1          32\n"
            "Category              2          20\n"
            "PrintPreviewSetup     1          32\n"
            "ColWidth              2          16\n"
            "Record                1          52\n"
            "MsgRecord             2          68\n"
            "Sample                2          83  key (hash); name (T-tree); big (hash, T-tree)\n");
  Outcome schema = run({file, "schema", "Record"});
  EXPECT_EQ(schema.out,
            "table Record: 1 rows, fixed size 52, 6 columns, 8 fields\n"
            "field      type    offset  size  index  references  inverse\n"
            "---------  ------  ------  ----  -----  ----------  -------\n"
            "name       string      12     8\n"
            "remark     string      20     8\n"
            "namelen    int4        28     4\n"
            "remarklen  int4        32     4\n"
            "nameA      array       36     8\n"
            "nameA[]    int1         0     1\n"
            "remarkA    array       44     8\n"
            "remarkA[]  int1         0     1\n");
  std::string sample = run({file, "schema", "Sample"}).out;
  EXPECT_NE(sample.find("parent      reference      68     4                Sample      children\n"), std::string::npos) << sample;
  EXPECT_NE(sample.find("pos.y       int4           48     4\n"), std::string::npos) << sample;
  EXPECT_NE(sample.find("code        raw            80     3\n"), std::string::npos) << sample;
  EXPECT_EQ(run({file, "schema"}).out.find("table JobRecipient: 0 rows, fixed size 60, 8 columns, 9 fields\n"), 0u);
  EXPECT_NE(run({file, "schema"}).out.find("table SystemSetup: 1 rows, fixed size 71, 10 columns, 10 fields\n"),
            std::string::npos);
  EXPECT_NE(run({file, "schema"}).out.find("table BackupRecord: 1 rows, fixed size 41, 12 columns, 13 fields\n"),
            std::string::npos);
}

TEST_P(TorvikDbTest, SelectUsesTheEngineAndItsIndices) {
  Outcome hashed = run({file, "select", "Sample", "key = 8", "--stats", "--format", "csv"});
  EXPECT_EQ(hashed.status, 0) << hashed.err;
  EXPECT_EQ(hashed.out, "oid,key,name,big,ratio,flag,pos.x,pos.y,tags,numbers,parent,children,code\n" + id(10) +
                            ",8,eight,-3,-1.25,false,0,0,[],[]," + id(9) + ",[],0x000102\n");
  EXPECT_NE(hashed.err.find("hash searches 1, T-tree searches 0"), std::string::npos) << hashed.err;
  Outcome ranged = run({file, "select", "Sample", "name like 's%' or big < 0", "--order-by", "key desc", "--stats",
                    "--format", "csv"});
  EXPECT_EQ(ranged.out.substr(ranged.out.find('\n') + 1, id(10).size() + 1), id(10) + ",");
  EXPECT_NE(ranged.err.find("T-tree searches 2"), std::string::npos) << ranged.err;
  EXPECT_NE(ranged.err.find("sorts 1"), std::string::npos) << ranged.err;
  Outcome through = run({file, "select", "Sample", "parent.key = 7", "--format", "csv"});
  EXPECT_EQ(through.out.substr(through.out.find('\n') + 1, id(10).size() + 1), id(10) + ",");
  EXPECT_EQ(run({file, "select", "MsgRecord", "title = '測試訊息'", "--format", "csv"}).out.substr(0, 4), "oid,");
  EXPECT_NE(run({file, "select", "MsgRecord", "title = '測試訊息'", "--format", "csv"}).out.find(id(0) + ",token-1"),
            std::string::npos);
  std::string limited = run({file, "select", "Sample", "", "--limit", "1", "--format", "csv"}).out;
  EXPECT_EQ(std::count(limited.begin(), limited.end(), '\n'), 2) << limited;
}

TEST_P(TorvikDbTest, ErrorsAreToldWithTheirExitStatus) {
  Outcome badField = run({file, "select", "Sample", "key = 1 and nmae = 2"});
  EXPECT_EQ(badField.status, 1);
  EXPECT_EQ(badField.out, "");
  EXPECT_EQ(badField.err,
            "torvik_db: condition: Field not found at position 11\n"
            "torvik_db:   key = 1 and nmae = 2\n"
            "torvik_db:               ^\n");
  EXPECT_EQ(run({file, "select", "Sample", "key = 'x'"}).status, 1);
  EXPECT_EQ(run({file, "select", "Sample", "key / 0 = 1"}).status, 1);
  Outcome unknown = run({file, "dump", "Nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "torvik_db: unknown table 'Nope' ('tables' lists the tables)\n");
  EXPECT_EQ(run({file, "schema", "Nope"}).status, 1);

  Outcome missing = run({dir.file("missing.rvd"), "tables"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "torvik_db: " + dir.file("missing.rvd") + ": no such file\n");
  std::ofstream(dir.file("text.rvd")) << std::string(5000, 'x');
  Outcome text = run({dir.file("text.rvd"), "tables"});
  EXPECT_EQ(text.status, 3);
  EXPECT_NE(text.err.find("not a database file"), std::string::npos) << text.err;
  std::ofstream(dir.file("empty.rvd")).close();
  EXPECT_EQ(run({dir.file("empty.rvd"), "dump", "MsgRecord"}).status, 3);
  EXPECT_EQ(run({dir.path(), "tables"}).status, 3);
  EXPECT_EQ(run({dir.file("text.rvd"), "check"}).status, 4);

  for (std::vector<std::string> usage : std::vector<std::vector<std::string>>{
           {}, {file}, {file, "bogus"}, {file, "dump"}, {file, "select", "Sample"}, {file, "tables", "--limit", "3"},
           {file, "dump", "Sample", "--format", "xml"}, {file, "dump", "Sample", "--limit", "-1"},
           {file, "dump", "Sample", "--order-by", "key"}, {file, "tables", "--frobnicate"}}) {
    Outcome r = run(usage);
    EXPECT_EQ(r.status, 2) << (usage.empty() ? "" : usage.back());
    EXPECT_NE(r.err.find("Try 'torvik_db --help'"), std::string::npos) << r.err;
  }
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("exit status:"), std::string::npos);
}

TEST_P(TorvikDbTest, StatAndCheck) {
  Outcome stat = run({file, "stat"});
  EXPECT_EQ(stat.status, 0) << stat.err;
  EXPECT_NE(stat.out.find("closed cleanly  yes\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("records         25 (13 rows, 12 table records)\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("Sample.key   hash                    16383     2      2              1\n"), std::string::npos)
      << stat.out;
  EXPECT_NE(stat.out.find("Sample.name  T-tree      1      1                     2\n"), std::string::npos) << stat.out;
  Outcome check = run({file, "check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find("clean\n"), std::string::npos) << check.out;
}

TEST_P(TorvikDbTest, ReadsBesideAProcessThatCommits) {
  ChildProcess holder(SHELL_FIXTURE, {"hold", file});
  {
    Awaiting a("the holder to open the database");
    ASSERT_EQ(holder.readLine(), "ready");
  }
  auto commit = [&](const std::string& command) {
    holder.writeLine(command);
    Awaiting a("the holder to commit");
    ASSERT_EQ(holder.readLine(), "committed");
  };
  commit("insert first");
  Outcome seen = run({file, "select", "MsgRecord", "title = 'first'", "--format", "csv"});
  EXPECT_EQ(seen.status, 0) << seen.err;
  EXPECT_NE(seen.out.find(",first,"), std::string::npos) << seen.out;

  // A dump larger than a pipe holds, whose reader does not read: the shell
  // has read and let go of the lock before it writes, so the holder commits
  // while the shell is still stuck in its output.
  commit("bulk 2000");
  ChildProcess shell(TORVIK_DB_PROGRAM, {file, "dump", "MsgRecord", "--format", "csv"});
  {
    Awaiting a("the first line of the shell's dump");
    EXPECT_EQ(shell.readLine(), "oid,gcm_token,msg,id,title,content,imgurl,mobile");
  }
  commit("insert later");
  int lines = 0;
  bool later = false;
  {
    Awaiting a("the rest of the shell's dump");
    for (std::string line = shell.readLine(); !line.empty(); line = shell.readLine()) {
      lines++;
      later = later || line.find(",later,") != std::string::npos;
    }
    EXPECT_EQ(shell.wait(), 0);
  }
  // What was committed when it read: the fixture's messages (one text of two
  // lines), "first" and the bulk.
  EXPECT_EQ(lines, 3 + 1 + 2000);
  EXPECT_FALSE(later);
  EXPECT_NE(run({file, "dump", "MsgRecord", "--format", "csv"}).out.find(",later,"), std::string::npos);

  // The holder ends without closing, as the program does: the file stays as it
  // is, and its last commit is shown from a recovered copy.
  holder.writeLine("abandon");
  {
    Awaiting a("the holder to end");
    EXPECT_EQ(holder.wait(), 0);
  }
  std::string before = readFile(file);
  Outcome dirty = run({file, "select", "MsgRecord", "title = 'later'", "--format", "csv"});
  EXPECT_EQ(dirty.status, 0) << dirty.err;
  EXPECT_NE(dirty.out.find(",later,"), std::string::npos) << dirty.out;
  EXPECT_NE(dirty.err.find("was not closed cleanly; showing its last commit from a recovered copy"), std::string::npos)
      << dirty.err;
  EXPECT_TRUE(readFile(file) == before) << "the shell changed the file";
  EXPECT_EQ(run({file, "check"}).status, 0);
}

TEST_P(TorvikDbTest, DefinitionItsLayoutDoesNotGiveIsRefused) {
  // Field entries of a bool at offset 40 (Sample's flag after ratio,
  // BackupRecord's isEveryTime after path2) moved to offset 41, where no
  // layout puts a bool there.
  std::string image = readFile(file);
  const nat4 entry[] = {tpBool, 40, 1}, moved[] = {tpBool, 41, 1};
  std::string from(reinterpret_cast<const char*>(entry), sizeof entry), to(reinterpret_cast<const char*>(moved), sizeof moved);
  int replaced = 0;
  for (size_t at = image.find(from); at != std::string::npos; at = image.find(from, at + 1), replaced++) {
    image.replace(at, to.size(), to);
  }
  ASSERT_GT(replaced, 0);
  std::ofstream(file, std::ios::binary) << image;
  Outcome refused = run({file, "dump", "Sample"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(" is stored at offset 41 with size 1, which its layout does not give\n"), std::string::npos)
      << refused.err;
}

INSTANTIATE_TEST_SUITE_P(CodePages, TorvikDbTest, ::testing::Values("UTF-8", "BIG5"));

}  // namespace
