// Test helper: the lock stress workload in one more process.
//   lock_stress <name> <file> <threads> <seconds> <seed>
// Prints "violation <text>" for every broken promise and then
// "done <commits> <reads> <deadlocks>", and closes the database.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/engine/lock_stress_workload.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  LockDatabase db;
  if (!db.open(argv[1], argv[2])) return 1;
  int threads = atoi(argv[3]);
  double seconds = atof(argv[4]);
  std::uint32_t seed = static_cast<std::uint32_t>(atol(argv[5]));
  std::vector<stress::Outcome> outcomes(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; i++) {
    workers.emplace_back([&, i] {
      db.attach();
      outcomes[i] = stress::run(db, seconds, seed + i);
      db.detach();
    });
  }
  for (std::thread& t : workers) t.join();
  stress::Outcome total;
  for (const stress::Outcome& o : outcomes) {
    for (const std::string& v : o.violations) printf("violation %s\n", v.c_str());
    total.commits += o.commits;
    total.reads += o.reads;
    total.deadlocks += o.deadlocks;
  }
  db.close();
  printf("done %ld %ld %ld\n", total.commits, total.reads, total.deadlocks);
  fflush(stdout);
  return 0;
}
