// Delivery through Firebase Cloud Messaging's HTTP v1 API, authorised by a
// service-account key.
//
// The access token: a signed assertion (service_account.h) posted as a form to
// the key's token_uri, "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer
// &assertion=<jwt>"; the reply's "access_token" is kept until tokenMargin
// seconds before its "expires_in" runs out, so that consecutive sends reuse it.
//
// The send: POST <baseUrl>/v1/projects/<project_id>/messages:send with
// "Authorization: Bearer <token>" and "Content-Type: application/json".
//
// Attempts: a failure that can pass (no connection, time-out, status 429 or
// 5xx, of the token endpoint or of the send) is tried again after the wait
// that retry_policy.h gives, within the config's limits; the sender hands each
// wait to its waiter, which by default sleeps. A 401 from the send drops the
// token and fetches a new one once, at once; any other refusal (4xx, such as
// 404 "UNREGISTERED" for a token the phone no longer holds, or the token
// endpoint's 400 "invalid_grant" for a key it does not take) ends the post at
// once with the service's reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/push_sender.h"
#include "net/retry_policy.h"
#include "net/service_account.h"

struct FcmConfig {
  // The key file's text; empty: no key, the legacy service delivers.
  std::string serviceAccountKey;
  std::string baseUrl = endpoints::fcmBaseUrl;
  std::string caFile;  // empty: the system's CA store; serves the token endpoint too
  long connectTimeoutMs = 60000;
  long readTimeoutMs = 60000;
  RetryLimits retry{};
};

// A wait before the next attempt: how long, after how many attempts of how
// many, and the failure of the last one.
struct RetryWait {
  std::chrono::milliseconds delay;
  int attempts;
  int maxAttempts;
  FailedAttempt failure;
};
using RetryWaiter = std::function<void(const RetryWait&)>;

// Sleeps for the wait's delay.
void sleepThrough(const RetryWait& wait);

// The settings of the clients towards the token endpoint and the send endpoint.
HttpSettings fcmHttpSettings(const FcmConfig& config);

// <baseUrl>/v1/projects/<project_id>/messages:send
std::string fcmSendUrl(const FcmConfig& config, const ServiceAccount& account);

// {"message":{"token":<gcm_token>,"data":{"message":<msg>,"sms":<text>}}},
// where <text> is the JSON text of the "sms" array that the legacy document
// carries: v1 data values are strings, and the phone receives what the
// legacy service delivered. The token travels unchanged, msg as UTF-8. Every
// message to FCM, to one phone or to many, is this document.
std::string fcmDocument(const GcmMessage& message, std::uint32_t messageId, const SendStamp& stamp);

// The access token of the key's service account: fetched from the token
// endpoint with a signed assertion (see above), then kept until tokenMargin
// seconds before it expires.
class FcmSignIn {
 public:
  // A token is renewed this many seconds before it expires.
  static constexpr std::time_t tokenMargin = 60;

  // Throws ServiceAccountError when the key is not a service-account key.
  FcmSignIn(const FcmConfig& config, GcmClock clock);

  const ServiceAccount& account() const { return account_; }
  // The kept token, or a new one; throws NetError when the endpoint fails or
  // refuses, or its reply holds no token.
  std::string token();
  // Forgets the kept token (the send endpoint no longer took it).
  void drop() { token_.clear(); }

 private:
  ServiceAccount account_;
  GcmClock clock_;
  HttpClient http_;
  std::string token_;
  std::time_t expiry_ = 0;
};

class FcmSender : public PushSender {
 public:
  // Throws ServiceAccountError when the key is not a service-account key.
  explicit FcmSender(const FcmConfig& config, GcmClock clock = [] { return std::time(nullptr); },
                     RetryWaiter wait = sleepThrough);

  // fcmDocument, stamped with one reading of the clock.
  std::string buildDocument(const GcmMessage& message, std::uint32_t messageId) const override;

  // Delivers body (see above). delivered is true for a reply with a success
  // status; a refusal gives the reply's body (or the error's text when it has
  // none); "Fail to post." when no attempt went through. The failure names
  // the step that failed: signing in (the token endpoint) or the send.
  GcmPostResult post(const std::string& body) override;

  const std::string& sendUrl() const { return sendUrl_; }

 private:
  GcmClock clock_;
  FcmSignIn signIn_;
  std::string sendUrl_;
  RetryPolicy retry_;
  RetryWaiter wait_;
  HttpClient sendHttp_;
};
