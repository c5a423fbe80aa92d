// Test helper: a test process in miniature. It starts a lock_client as every
// test starts its helpers, prints "started <pid>" with the child's process
// id, and then ends as the next line says: "return" from main, "abort", or
// not at all until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/child_process.h"

int main() {
  ChildProcess child("lock_client", {});
  printf("started %d\n", static_cast<int>(child.pid()));
  fflush(stdout);
  std::string how;
  std::getline(std::cin, how);
  if (how == "abort") abort();
  if (how == "return") return 0;
  while (true) pause();
}
