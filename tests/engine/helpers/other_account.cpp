// Test helper, run as another account than the database's owner: tries what
// that account may do with the database and prints one line for each try.
//   other_account <name> <file> [<shared object>...]
// prints "file: <result>" for reading the file, "object: <result>" for
// opening each object for reading and writing, then "readwrite: <result>" and
// "readonly: <result>" for opening the database in those modes, where a
// result is "opened" or the error's name, and a refused open shows the
// engine's message: "refused: <message>".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/error_capture.h"

namespace {

std::string opened(int fd) {
  if (fd < 0) return strerrorname_np(errno);
  close(fd);
  return "opened";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  printf("file: %s\n", opened(open(argv[2], O_RDONLY)).c_str());
  for (int i = 3; i < argc; i++) printf("object: %s\n", opened(open(argv[i], O_RDWR)).c_str());
  for (auto [mode, label] : {std::pair{dbDatabase::accessReadWrite, "readwrite"}, {dbDatabase::accessReadOnly, "readonly"}}) {
    RecordingDatabase db(mode);
    if (db.open(argv[1], argv[2])) {
      printf("%s: opened\n", label);
      db.close();
    } else {
      printf("%s: refused: %s\n", label, db.lastMessage().c_str());
    }
  }
  return 0;
}
