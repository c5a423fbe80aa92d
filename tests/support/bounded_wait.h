// Every wait of a test ends: what it waits for happens within kWaitLimit,
// far beyond any healthy run on a loaded machine, or the test fails saying
// what it waited for. A broken build then fails quickly instead of hanging
// until an outside timer stops it.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

constexpr std::chrono::seconds kWaitLimit{30};

// Reports on the standard error stream that `what` did not happen within the
// limit and aborts the process: a thread stuck in a lock request cannot be
// joined, so nothing after this could end cleanly either.
[[noreturn]] inline void waitedTooLong(const std::string& what) {
  fprintf(stderr, "Gave up after %lld s waiting for: %s\n", static_cast<long long>(kWaitLimit.count()), what.c_str());
  fflush(stderr);
  abort();
}

// Polls cond with yields until it holds; false when it never did within limit.
template <class Cond>
bool eventually(Cond cond, std::chrono::steady_clock::duration limit = kWaitLimit) {
  auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    sched_yield();
  }
  return true;
}

// The result of f, or waitedTooLong(what) when it is not there within the limit.
template <class T>
T awaitResult(std::future<T>& f, const std::string& what) {
  if (f.wait_for(kWaitLimit) != std::future_status::ready) waitedTooLong(what);
  return f.get();
}
