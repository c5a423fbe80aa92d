/*
 * Turns a NetError into a FailedAttempt and decides from it whether another attempt follows and
 * after how long. delayBeforeNext first checks the attempt limit and mayPass. It then takes a
 * Retry-After wait if one parses and fits in what is left of totalDelay. Otherwise it doubles
 * firstDelay for each earlier attempt and cuts the result to what is left.
 */
#include "net/retry_policy.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "net/failure.h"

namespace {

// Longer than any wait the program makes; asked-for waits are cut to it so that they can be compared.
constexpr std::chrono::seconds longestDelay = std::chrono::hours(24 * 365);

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", read without the C library's locale: the
// names are English whatever the program's language.
std::optional<std::time_t> httpDate(std::string_view text) {
  // Each name starts at an offset that is a multiple of 3, so that offset divided by 3 gives
  // tm_mon: "Nov" is found at 30, which gives 10. A match that spans two names, such as "anF",
  // lands at an offset that is not a multiple of 3 and is refused.
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char month[4] = "";
  std::tm date{};
  int length = 0;
  const std::string copy(text);
  // The weekday is skipped without being checked. %n is not counted among the 6 conversions, and
  // comparing it with the full length refuses any text after "GMT".
  if (std::sscanf(copy.c_str(), "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &date.tm_mday, month,
                  &date.tm_year, &date.tm_hour, &date.tm_min, &date.tm_sec, &length) != 6 ||
      static_cast<size_t>(length) != copy.size())
    return std::nullopt;
  const char* found = std::strlen(month) == 3 ? std::strstr(months, month) : nullptr;
  if (!found || (found - months) % 3 != 0) return std::nullopt;
  date.tm_mon = static_cast<int>(found - months) / 3;
  // timegm reads the fields as UTC, which matches GMT, whatever the local zone.
  date.tm_year -= 1900;
  return timegm(&date);
}

}  // namespace

FailedAttempt failedAttempt(const NetError& error) {
  FailedAttempt attempt{error.cause(), 0, {}, {}};
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) {
    attempt.status = status->status();
    // The error status comes from the reply body, so a refusal word there is seen even when the
    // HTTP status alone would allow a retry.
    attempt.errorStatus = serviceError(status->body()).status;
    attempt.retryAfter = status->retryAfter();
  }
  return attempt;
}

std::optional<std::chrono::seconds> retryAfterDelay(std::string_view header, std::time_t now) {
  header = trimmed(header);
  if (header.empty()) return std::nullopt;
  // The header is trimmed and not empty, and every character is a digit, so from_chars can fail
  // here only on overflow.
  if (std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    long long seconds = 0;
    if (std::from_chars(header.data(), header.data() + header.size(), seconds).ec != std::errc())
      return longestDelay;  // more digits than fit
    return std::min(std::chrono::seconds(seconds), longestDelay);
  }
  const std::optional<std::time_t> when = httpDate(header);
  if (!when) return std::nullopt;
  return std::clamp(std::chrono::seconds(*when - now), std::chrono::seconds(0), longestDelay);
}

bool RetryPolicy::mayPass(const FailedAttempt& failure) {
  // The service's word that the request itself is wrong outweighs its status.
  static const char* const refusals[] = {"UNREGISTERED",      "INVALID_ARGUMENT",       "NOT_FOUND",
                                         "PERMISSION_DENIED", "SENDER_ID_MISMATCH",     "UNAUTHENTICATED",
                                         "invalid_grant",     "THIRD_PARTY_AUTH_ERROR"};
  for (const char* refusal : refusals)
    if (failure.errorStatus == refusal) return false;
  switch (failure.cause) {
    case NetError::Cause::Connect:
    case NetError::Cause::Timeout:
    case NetError::Cause::Transport:
      return true;
    case NetError::Cause::Status:
      // Only 429 and 5xx pass; 400, 404 and every other status are final.
      return failure.status == 429 || failure.status >= 500;
    default:
      return false;
  }
}

std::optional<std::chrono::milliseconds> RetryPolicy::delayBeforeNext(const FailedAttempt& failure, int attempts,
                                                                      std::chrono::milliseconds waited,
                                                                      std::time_t now) const {
  using std::chrono::milliseconds;
  if (attempts >= limits_.maxAttempts || !mayPass(failure)) return std::nullopt;
  const milliseconds left = std::max(milliseconds(0), limits_.totalDelay - waited);
  if (const auto asked = retryAfterDelay(failure.retryAfter, now)) {
    if (*asked > left) return std::nullopt;
    return milliseconds(*asked);
  }
  // firstDelay, doubled for each attempt before this one.
  milliseconds backOff = limits_.firstDelay;
  // With the defaults (500 ms first wait, 6000 ms total), attempts 1 to 4 with 0, 500, 1500 and
  // 3500 ms already waited give 500, 1000, 2000, and 4000 cut to 2500 ms; after attempt 5 the
  // limit ends the retries. The loop stops doubling once backOff reaches left.
  for (int i = 1; i < attempts && backOff < left; ++i) backOff *= 2;
  // When nothing is left, only a zero backOff (a zero firstDelay) gets past this, as an immediate
  // attempt.
  if (left == milliseconds(0) && backOff > left) return std::nullopt;
  return std::min(backOff, left);
}
