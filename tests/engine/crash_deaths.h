// How the crash tests end their child processes: at one of the engine's
// fault points (named by TORVIK_FAULT_POINT=<point>:<count> in the child's
// environment, which then exits with kFaultExitStatus), or by SIGKILL. The
// children report "start <t>" once open at transaction t, "committed <t>"
// after every commit and "done" at the end, besides reports of their own.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "engine/types.h"
#include "tests/support/child_process.h"

constexpr int kFaultExitStatus = 99;

enum class Death {
  beforeRootSwitch,  // ended between the data flush and the root switch
  afterRootSwitch,   // ended between the root switch and the second flush
  afterSecondFlush,  // ended once the commit was on the disk, before it returned
  duringGrowth,      // ended right after the file was remapped larger
  killed,            // SIGKILL at a moment the test chooses
};
constexpr int kDeaths = 5;

// The fault points, in the order of the deaths they cause.
const char* const kFaultPoints[] = {"commit.afterDataFlush", "commit.afterRootSwitch", "commit.afterSecondFlush",
                                    "extend.afterRemap"};

// The environment addition that makes a child die `death` at the count-th
// passage of its fault point; none for a kill.
inline std::vector<std::string> deathEnvironment(Death death, int count) {
  if (death == Death::killed) return {};
  return {std::string("TORVIK_FAULT_POINT=") + kFaultPoints[static_cast<int>(death)] + ":" + std::to_string(count)};
}

// What a child reported before it ended.
struct ChildRun {
  bool started = false;  // its open, with any conversion, is done
  nat4 start = 0;        // the transaction it found then
  nat4 last = 0;         // the transaction last reported committed, or found at start
  bool done = false;
  int status = 0;
};

// Reads the child's reports until it ends. committedBefore is the last
// transaction committed before the child; with killAt not 0 the child is
// killed once it made that many reports.
inline ChildRun watchChild(ChildProcess& child, nat4 committedBefore, int killAt) {
  ChildRun run;
  run.last = committedBefore;
  int reports = 0;
  for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
    size_t space = line.find(' ');
    std::string what = line.substr(0, space);
    if (what == "done") {
      run.done = true;
    } else if (what == "start" || what == "committed") {
      nat4 t = static_cast<nat4>(std::stoul(line.substr(space + 1)));
      run.started |= what == "start";
      if (what == "start") run.start = t;
      run.last = t;
    }
    if (++reports == killAt) child.kill(SIGKILL);
  }
  run.status = child.wait();
  return run;
}

inline bool endedAtFaultPoint(const ChildRun& run) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == kFaultExitStatus;
}

// The transaction t that a fresh open finds after the child died `death`:
// a death before the root switch leaves the last commit reported, one after
// it the commit in progress (unless that was the conversion at open, which
// reports nothing), and a kill may land between a commit and its report.
inline void expectTransactionAfterDeath(Death death, const ChildRun& run, nat4 t) {
  bool faulted = endedAtFaultPoint(run);
  switch (death) {
    case Death::beforeRootSwitch:
      EXPECT_TRUE(faulted) << "status " << run.status;
      EXPECT_EQ(t, run.last);
      break;
    case Death::afterRootSwitch:
    case Death::afterSecondFlush:
      EXPECT_TRUE(faulted) << "status " << run.status;
      EXPECT_EQ(t, run.started ? run.last + 1 : run.last);
      break;
    case Death::duringGrowth:
      // Not every child grows the file count times.
      EXPECT_TRUE(faulted || run.done) << "status " << run.status;
      EXPECT_EQ(t, run.last);
      break;
    case Death::killed:
      EXPECT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
      EXPECT_TRUE(t == run.last || (run.started && t == run.last + 1)) << t << " after " << run.last;
      break;
  }
}
