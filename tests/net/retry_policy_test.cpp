/*
 * Checks RetryPolicy. mayPass separates failures worth another try from refusals. delayBeforeNext
 * turns a failure, the attempts made so far and the time already waited into the wait before the
 * next attempt, or into none. retryAfterDelay reads a Retry-After header as seconds or as an HTTP
 * date. Every date is measured from the fixed kNow, so no expected value depends on the clock.
 */
#include "net/retry_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Cause = NetError::Cause;

// Sun, 06 Nov 1994 08:49:30 GMT
constexpr std::time_t kNow = 784111770;

// A Status failure with the given HTTP code; the error status and the Retry-After header default
// to empty.
FailedAttempt status(long code, std::string errorStatus = {}, std::string retryAfter = {}) {
  return {Cause::Status, code, std::move(errorStatus), std::move(retryAfter)};
}

}  // namespace

TEST(RetryPolicyTest, OnlyFailuresThatCanPassAreTriedAgain) {
  const std::pair<FailedAttempt, bool> cases[] = {
      {{Cause::Connect}, true},
      {{Cause::Timeout}, true},
      {{Cause::Transport}, true},
      {{Cause::Certificate}, false},
      {{Cause::Reply}, false},
      {{Cause::File}, false},
      {status(429, "QUOTA_EXCEEDED"), true},
      {status(500, "INTERNAL"), true},
      {status(503, "UNAVAILABLE"), true},
      {status(400, "INVALID_ARGUMENT"), false},
      {status(401, "UNAUTHENTICATED"), false},
      {status(403, "SENDER_ID_MISMATCH"), false},
      {status(404, "UNREGISTERED"), false},
      {status(404, "UNREGISTERED", "1"), false},  // a Retry-After does not make a refusal pass
      {status(503, "UNREGISTERED"), false},       // nor does a status that could pass
      {status(500, "INVALID_ARGUMENT"), false},
  };
  // With the default limits, a first attempt with nothing waited leaves room, so a delay comes
  // exactly when mayPass holds.
  const RetryPolicy policy;
  for (const auto& [failure, passes] : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(failure.cause)) + " " + std::to_string(failure.status));
    EXPECT_EQ(RetryPolicy::mayPass(failure), passes);
    EXPECT_EQ(policy.delayBeforeNext(failure, 1, milliseconds(0), kNow).has_value(), passes);
  }
}

TEST(RetryPolicyTest, WaitsGrowExponentiallyUnlessTheServiceAsksAndStayWithinTheirSum) {
  struct Case {
    const char* what;
    FailedAttempt failure;
    int attempts;
    long waitedMs;
    std::optional<long> delayMs;
  };
  const Case cases[] = {
      {"first", status(503), 1, 0, 500},
      {"second", status(503), 2, 500, 1000},
      {"third", status(503), 3, 1500, 2000},
      {"fourth, cut to what is left", status(503), 4, 3500, 2500},
      {"the last attempt made", status(503), 5, 6000, std::nullopt},
      {"nothing left to wait", {Cause::Timeout}, 2, 6000, std::nullopt},
      {"seconds asked for", status(429, "", "2"), 1, 0, 2000},
      {"zero seconds", status(503, "", "0"), 3, 1500, 0},
      {"a date", status(503, "", "Sun, 06 Nov 1994 08:49:33 GMT"), 1, 0, 3000},
      {"a date gone by", status(503, "", "Sun, 06 Nov 1994 08:49:00 GMT"), 1, 0, 0},
      {"asked for just what is left", status(503, "", "4"), 2, 2000, 4000},
      {"asked for more than is left", status(503, "", "5"), 2, 2000, std::nullopt},
      {"asked for far more", status(503, "", "99999999999999999999"), 1, 0, std::nullopt},
      {"asked unreadably", status(503, "", "soon"), 2, 500, 1000},
  };
  // The limits are five attempts, a 500 ms first delay and 6000 ms of waiting in all. The doubling
  // gives 500, 1000 and 2000, and the fourth would be 4000, but only 6000 - 3500 = 2500 is left. A
  // Retry-After replaces the doubling and is never cut: asking 5 s with 4000 ms left gives no
  // retry. An unreadable one falls back to the doubling.
  const RetryPolicy policy(RetryLimits{5, milliseconds(500), milliseconds(6000)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto delay = policy.delayBeforeNext(c.failure, c.attempts, milliseconds(c.waitedMs), kNow);
    ASSERT_EQ(delay.has_value(), c.delayMs.has_value());
    if (delay) {
      EXPECT_EQ(delay->count(), *c.delayMs);
    }
  }
}

// Read are whole non-negative seconds, with spaces or tabs around them, or a date in exactly the
// form with GMT and the month capitalized as shown. A negative, fractional or empty value, or
// trailing text, gives nothing.
TEST(RetryPolicyTest, RetryAfterHeaderIsReadInSecondsOrAsADate) {
  const std::pair<const char*, std::optional<long>> cases[] = {
      {"120", 120},
      {" 3\t", 3},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 7},
      {"Mon, 07 Nov 1994 08:49:30 GMT", 86400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    const auto delay = retryAfterDelay(header, kNow);
    ASSERT_EQ(delay.has_value(), expected.has_value()) << header;
    if (delay) {
      EXPECT_EQ(delay->count(), *expected) << header;
    }
  }
  // Seconds too many to count still give a delay, one of at least a day.
  EXPECT_GE(*retryAfterDelay("99999999999999999999", kNow), std::chrono::hours(24));
}
