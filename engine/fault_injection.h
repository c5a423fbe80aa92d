// Named points at which a test can make the process end abruptly, to check
// that the file survives a crash there. The environment variable
// TORVIK_FAULT_POINT="<name>:<n>" makes the n-th passage of point <name> end
// the process with _exit(99); without it every point costs one branch.
//
// A test in one process can also have the points passed recorded in order,
// to check the order of flushes and root switches that a crash on a real
// disk depends on; "file.flush" is passed after every flush of the file.
#pragma once

#include <string>
#include <vector>

void dbFaultPoint(const char* name);

// From now on appends the name of every point passed to *trace, from any
// thread; nullptr ends the recording. The caller keeps trace alive meanwhile.
void dbRecordFaultPoints(std::vector<std::string>* trace);
