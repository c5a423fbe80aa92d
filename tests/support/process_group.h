// The processes a test starts belong to one process group of their own, led
// by a process that lives exactly as long as the test process. The leader
// holds the read end of a pipe whose write end only the test process keeps:
// when the test ends, however it ends (it returns, aborts when a wait gives
// up, or is killed at its time limit), the pipe closes and the leader ends
// the whole group. No helper outlives its test, nor holds the output that
// the test's runner reads.
#pragma once

#include <sys/types.h>

// The group, its leader made on the first call. Call it before fork.
pid_t testProcessGroup();
// In a child just forked, before exec: joins the group and lets go of the
// leader's pipe, so that the group ends when the test process ends.
void joinTestProcessGroup(pid_t group);
// In the parent after fork: the same for the child, so that it is in the
// group whichever of the two runs first.
void placeInTestProcessGroup(pid_t child, pid_t group);
