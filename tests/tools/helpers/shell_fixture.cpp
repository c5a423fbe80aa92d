// Test helper: writes the torvik_db tests' database (tests/tools/db/fixture.h),
// or holds it open and commits on request.
//   shell_fixture write <file> <charset>   writes it, closes cleanly and prints
//                                          "written" and the identifiers of the
//                                          rows in the order of insertion
//   shell_fixture hold <file>              prints "ready"; then per line of input:
//     "insert <title>"  a MsgRecord, committed: prints "committed"
//     "bulk <n>"        n MsgRecords with long texts, committed: prints "committed"
//     "close"           closes cleanly and ends
//     "abandon"         ends without closing, as the program does
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/query/cursor.h"
#include "tests/tools/db/fixture.h"
#include "wrapper/code_page.h"

REGISTER(Sample);

namespace {

std::string databaseName(const std::string& file) {
  std::string name = file.substr(file.rfind('/') + 1);
  return name.substr(0, name.rfind(".rvd"));
}

std::string written;  // identifiers of the rows inserted

template <class T>
dbReference<T> add(const T& row) {
  dbReference<T> ref = insert(row);
  written += " " + std::to_string(ref.getOid());
  return ref;
}

void write() {
  std::string title = codePage::fromUtf8(fixture::kTitle), content = codePage::fromUtf8(fixture::kContent);
  add(MsgRecord{"token-1", "", "shop", title.c_str(), content.c_str(), "http://127.0.0.1/a.jpg", "0912345678"});
  add(MsgRecord{"token-2", nullptr, "shop", "second", "", "", "0900000000"});

  std::string name = codePage::fromUtf8(fixture::kRecordName);
  std::u16string wide = codePage::toUtf16(name);
  std::vector<int1> nameA(reinterpret_cast<const int1*>(wide.data()),
                          reinterpret_cast<const int1*>(wide.data()) + wide.size() * 2);
  const int1 notText[] = {1, 2, 3};
  add(Record{name.c_str(), 3, "", 0, dbArray<int1>(nameA.data(), nameA.size()), dbArray<int1>(notText, 3)});
  add(ColWidth{1, 0, 120});
  add(ColWidth{1, 1, -5});
  add(PrintPreviewSetup{1, 297.0, 210.5});
  std::string category = codePage::fromUtf8(fixture::kCategory);
  dbReference<Category> cat = add(Category{category.c_str()});
  add(RecordCategory{cat, "rc", "remark"});
  BackupRecord backup{};
  backup.lastBackupDate = dbDateTime(1700000000);
  backup.everyday = true;
  backup.hour = 23;
  backup.path = "/backup";
  backup.path2 = "";
  add(backup);

  const char* tags[] = {"a", "b,c"};
  const int2 numbers[] = {-1, 2, 30000};
  dbReference<Sample> first = add(Sample{7, "seven", 1LL << 40, 0.5, true, {1, -2}, dbArray<const char*>(tags, 2),
                                            dbArray<int2>(numbers, 3), {}, {}, {'x', 'y', 'z'}});
  add(Sample{8, "eight", -3, -1.25, false, {0, 0}, {}, {}, first, {}, {'\0', '\1', '\2'}});

  add(SystemSetup{fixture::kServiceAccountKey.c_str(), "/keys/sa.json", "", "http://vendor.test/",
                  fixture::kVendorPassword.c_str(), "", "", false, false, false});
  add(Category{fixture::kPrivateKey.c_str()});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], file = argv[2];
  if (mode == "write" && argc == 4) codePage::setCharset(argv[3]);
  dbDatabase db;
  db.allowColumnRemoval = true;
  if (!db.open(databaseName(file).c_str(), file.c_str())) {
    printf("failed\n");
    return 1;
  }
  if (mode == "write") {
    write();
    db.commit();
    db.close();
    printf("written%s\n", written.c_str());
    return 0;
  }
  printf("ready\n");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    std::string command(line, strcspn(line, "\n"));
    if (command.starts_with("insert ")) {
      std::string title = command.substr(7);
      insert(MsgRecord{"", "", "", title.c_str(), "", "", ""});
      db.commit();
      printf("committed\n");
    } else if (command.starts_with("bulk ")) {
      std::string text(200, 'x');
      for (int n = std::stoi(command.substr(5)); n > 0; n--) insert(MsgRecord{"", "", "", "bulk", text.c_str(), "", ""});
      db.commit();
      printf("committed\n");
    } else if (command == "close") {
      db.close();
      printf("closed\n");
      return 0;
    } else if (command == "abandon") {
      fflush(stdout);
      _exit(0);
    }
    fflush(stdout);
  }
  return 0;
}
