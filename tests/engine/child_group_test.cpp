// The helpers a test starts end with the test, however the test ends: when
// it returns, when it aborts because a wait gave up, and when its time limit
// kills it. None is left running to hold the output its runner reads.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"

namespace {

// Whether the process is gone: no such process, or one that has ended and
// waits only to be reaped.
bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, comm, state;
  stat >> pidField >> comm >> state;
  return state == "Z" || state == "X";
}

TEST(ChildGroupTest, HelpersEndWithTheTestHoweverItEnds) {
  for (const char* ending : {"return", "abort", "killed"}) {
    SCOPED_TRACE(ending);
    ChildProcess test("child_spawner", {});
    int helper = 0;
    ASSERT_EQ(sscanf(test.readLine().c_str(), "started %d", &helper), 1);
    ASSERT_FALSE(gone(helper));
    if (std::string(ending) == "killed") {
      test.kill(SIGKILL);
    } else {
      test.writeLine(ending);
    }
    test.wait();
    EXPECT_TRUE(eventually([&] { return gone(helper); }, std::chrono::seconds(5))) << "helper " << helper << " lives on";
  }
}

}  // namespace
