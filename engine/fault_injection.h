// Named points at which a test can make the process end abruptly, or an
// operation fail, to check that the file survives it.
//
// TORVIK_FAULT_POINT="<name>:<n>" makes the n-th passage of dbFaultPoint(<name>)
// end the process with _exit(99). TORVIK_FAULT_FAIL="<name>:<n>" makes the
// n-th passage of dbFaultFails(<name>) report a failure, once; a test in the
// same process arms the same with dbArmFaultFailure. Without them every
// point costs one branch.
#pragma once

void dbFaultPoint(const char* name);
// True when the caller is to fail here as the system would.
bool dbFaultFails(const char* name);
// Arms the failure of the n-th passage of point name from now on; n 0 disarms.
void dbArmFaultFailure(const char* name, long n);
// Calls observer with the name at every passage of either kind of point, in
// the passing thread; null removes it. For tests that watch the engine work.
void dbSetFaultObserver(void (*observer)(const char* name));
