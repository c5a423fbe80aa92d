// When a request to FCM's HTTP v1 API is tried again, and after how long.
//
// A failure that another attempt can pass (no connection, a time-out, a broken
// connection, status 429 or 5xx) is tried again after a wait: the one the
// service asks for in its Retry-After header (seconds, or an HTTP date), else
// an exponential back-off from firstDelay, doubling at each attempt. The waits
// of one message add up to totalDelay at most: a wait that would go beyond it
// is cut to what is left, and when the service asks for longer than is left no
// attempt follows (it is not to be asked again before then). Nothing else is
// tried again: an untrusted certificate, an unreadable reply, every other
// status (400 INVALID_ARGUMENT, 404 UNREGISTERED, ...), and a reply whose
// error status says that the request itself is wrong, whatever its HTTP
// status.
//
// The policy holds no state of its own: a sender to one phone waits in a loop,
// a sender to many schedules each request's next attempt, both from the
// attempts made so far and the time already waited.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "net/net_error.h"

struct RetryLimits {
  int maxAttempts = 5;
  std::chrono::milliseconds firstDelay{500};
  std::chrono::milliseconds totalDelay{6000};
};

// One failed attempt, as the policy sees it.
struct FailedAttempt {
  NetError::Cause cause = NetError::Cause::Transport;
  long status = 0;            // the reply's HTTP status when cause is Status
  std::string errorStatus{};  // the service's error status ("UNAVAILABLE", "UNREGISTERED"), empty when none
  std::string retryAfter{};   // the reply's Retry-After header as sent, empty when none
};

// The attempt as its error tells it (the error status read from the reply body).
FailedAttempt failedAttempt(const NetError& error);

// The wait that a Retry-After header asks for: whole seconds, or an HTTP date
// (IMF-fixdate, such as "Sun, 06 Nov 1994 08:49:37 GMT") taken against now; a
// date in the past asks for no wait. None for a header that is neither.
std::optional<std::chrono::seconds> retryAfterDelay(std::string_view header, std::time_t now);

class RetryPolicy {
 public:
  explicit RetryPolicy(RetryLimits limits = {}) : limits_(limits) {}

  const RetryLimits& limits() const { return limits_; }

  // Whether another attempt can pass where this one failed, whatever the limits.
  static bool mayPass(const FailedAttempt& failure);

  // After `attempts` attempts, the last of which failed as `failure`, and
  // `waited` spent waiting before them: the wait before the next attempt, or
  // none when no attempt is to follow.
  std::optional<std::chrono::milliseconds> delayBeforeNext(const FailedAttempt& failure, int attempts,
                                                           std::chrono::milliseconds waited, std::time_t now) const;

 private:
  RetryLimits limits_;
};
