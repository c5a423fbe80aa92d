// Test helper: a test process in miniature. It starts a helper as every test
// starts its helpers, prints "started <pid>" with the child's process id, and
// then ends as the next line says: "return" from main, "abort", or not at all
// until it is killed. The helper is this program with the argument "busy":
// like a helper caught in its work, it never reads its input, so nothing but
// the end of its group ends it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "busy") {
    while (true) pause();
  }
  ChildProcess child("child_spawner", {"busy"});
  printf("started %d\n", static_cast<int>(child.pid()));
  fflush(stdout);
  std::string how;
  std::getline(std::cin, how);
  if (how == "abort") abort();
  if (how == "return") return 0;
  while (true) pause();
}
