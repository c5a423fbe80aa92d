/*
 * Turns "name:n" environment specs into plans for two kinds of named point: dbFaultPoint ends the
 * process with _exit(99) at the n-th passage, and dbFaultFails reports a failure once at the n-th
 * passage. Each plan is built once, on the first call that needs it. A test can re-arm the failure
 * plan with dbArmFaultFailure, and an optional observer is told of every passage.
 */
#include "engine/fault_injection.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct FaultPlan {
  std::string name;
  long count = 0;
  std::atomic<long> passed{0};

  explicit FaultPlan(const char* variable) {
    const char* spec = getenv(variable);
    if (spec == nullptr) return;
    // The last colon splits the spec, so "a:b:3" names point "a:b" with count 3; with no colon the
    // count stays 0 and the plan never fires.
    const char* colon = strrchr(spec, ':');
    if (colon == nullptr) return;
    name.assign(spec, colon - spec);
    count = atol(colon + 1);
  }

  // True at the count-th passage of the named point.
  bool due(const char* point) {
    if (count <= 0 || name != point) return false;
    // fetch_add returns the earlier value: with count 3 only the third passage sees 2 + 1 == 3,
    // and later ones never match again.
    return passed.fetch_add(1) + 1 == count;
  }
};

FaultPlan& deathPlan() {
  static FaultPlan instance("TORVIK_FAULT_POINT");
  return instance;
}

// Armed from the environment or by the test itself; the mutex orders a test's
// arming against the passages of other threads.
std::mutex failureMutex;
std::atomic<bool> failureArmed{false};
FaultPlan& failurePlan() {
  static FaultPlan instance("TORVIK_FAULT_FAIL");
  // The static initialiser runs once, so the environment arms the plan only on first use; after
  // that only dbArmFaultFailure changes it.
  static bool armed = (failureArmed = instance.count > 0);
  (void)armed;
  return instance;
}

std::atomic<void (*)(const char*)> observer{nullptr};

void observe(const char* name) {
  if (void (*f)(const char*) = observer.load(std::memory_order_relaxed)) f(name);
}

}  // namespace

void dbFaultPoint(const char* name) {
  observe(name);
  if (deathPlan().due(name)) _exit(99);
}

bool dbFaultFails(const char* name) {
  observe(name);
  FaultPlan& plan = failurePlan();
  // The relaxed check lets unarmed points return without taking the mutex.
  if (!failureArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> guard(failureMutex);
  return plan.due(name);
}

void dbArmFaultFailure(const char* name, long n) {
  FaultPlan& plan = failurePlan();
  std::lock_guard<std::mutex> guard(failureMutex);
  plan.name = name;
  plan.count = n;
  // Resetting passed counts the n passages from the moment of arming.
  plan.passed = 0;
  failureArmed = n > 0;
}

void dbSetFaultObserver(void (*f)(const char* name)) { observer = f; }
