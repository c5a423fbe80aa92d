// The reports of a crash-test child on its standard output (read by
// tests/engine/crash_deaths.h): one line each, flushed at once, so that a
// child killed right after a report has made it.
#pragma once

#include <cstdio>

#include "engine/types.h"

// "<what> <t>": "start", "committed" or "done" with a transaction number.
inline void report(const char* what, nat4 t) {
  printf("%s %u\n", what, t);
  fflush(stdout);
}
