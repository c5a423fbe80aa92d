/*
 * Builds and posts FCM HTTP v1 messages. FcmSignIn turns the service-account key into an access
 * token and caches it until shortly before expiry. FcmSender::post asks FcmSignIn for that token
 * on every attempt, sets the bearer header and posts. On failure it consults RetryPolicy for a
 * delay, or gives up with an undelivered result whose Failure names the step that failed. A 401
 * from the send is handled apart: the token is dropped and a fresh one is fetched once without
 * waiting.
 */
#include "net/fcm_sender.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "net/json_writer.h"
#include "wrapper/code_page.h"

namespace {

// What Memo2 shows of a post that failed: a refusal's reply (its error text
// when the reply is empty), "Fail to post." when no attempt went through.
std::string undeliveredText(const NetError& error, const FailedAttempt& failure) {
  // A failure the policy would let pass (timeout, 429, 5xx) still reads "Fail to post." once
  // retries run out; only a final refusal shows the service's reply.
  const auto* refusal = dynamic_cast<const HttpStatusError*>(&error);
  if (!refusal || RetryPolicy::mayPass(failure)) return "Fail to post.";
  return refusal->body().empty() ? std::string(error.what()) : refusal->body();
}

}  // namespace

void sleepThrough(const RetryWait& wait) { std::this_thread::sleep_for(wait.delay); }

// The token endpoint and the send endpoint share these settings. Redirects stay off, and JSON is
// the accepted reply type.
HttpSettings fcmHttpSettings(const FcmConfig& config) {
  HttpSettings settings;
  settings.accept = "application/json";
  settings.connectTimeoutMs = config.connectTimeoutMs;
  settings.readTimeoutMs = config.readTimeoutMs;
  settings.caFile = config.caFile;
  return settings;
}

// No slash is added before "/v1", so baseUrl must come without a trailing one.
std::string fcmSendUrl(const FcmConfig& config, const ServiceAccount& account) {
  return config.baseUrl + "/v1/projects/" + account.projectId + "/messages:send";
}

std::string fcmDocument(const GcmMessage& message, std::uint32_t messageId, const SendStamp& stamp) {
  JsonValue root = JsonValue::object();
  JsonValue& fcmMessage = root.put("message", JsonValue::object());
  fcmMessage.put("token", JsonValue(message.gcmToken));
  JsonValue& data = fcmMessage.put("data", JsonValue::object());
  data.put("message", JsonValue(codePage::toUtf8(message.msg)));
  // The sms array is serialised into a string because v1 data values must be strings.
  data.put("sms", JsonValue(serialize(smsArray(message, messageId, stamp))));
  return serialize(root);
}

FcmSignIn::FcmSignIn(const FcmConfig& config, GcmClock clock)
    : account_(parseServiceAccount(config.serviceAccountKey)), clock_(std::move(clock)), http_(fcmHttpSettings(config)) {}

std::string FcmSignIn::token() {
  std::time_t now = clock_();
  // A cached token is reused until tokenMargin seconds before expiry. Example: fetched at t with
  // lifetime 3600, it is reused until t+3540.
  if (!token_.empty() && now < expiry_ - tokenMargin) return token_;
  // Cleared before the fetch, so a failed fetch leaves no token behind.
  token_.clear();
  std::string reply = http_.post(account_.tokenUri,
                                 "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                                     signedAssertion(account_, now));
  nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("access_token") ||
      !answer["access_token"].is_string() || answer["access_token"].get<std::string>().empty())
    throw NetError(NetError::Cause::Reply, "Invalid token reply: no \"access_token\"");
  // When the reply has no integer "expires_in", an hour is assumed.
  std::time_t lifetime = 3600;
  if (answer.contains("expires_in") && answer["expires_in"].is_number_integer())
    lifetime = answer["expires_in"].get<std::time_t>();
  token_ = answer["access_token"].get<std::string>();
  expiry_ = now + lifetime;
  return token_;
}

// clock_ is declared before signIn_, so it is already initialised when signIn_ copies it.
FcmSender::FcmSender(const FcmConfig& config, GcmClock clock, RetryWaiter wait)
    : clock_(std::move(clock)),
      signIn_(config, clock_),
      sendUrl_(fcmSendUrl(config, signIn_.account())),
      retry_(config.retry),
      wait_(std::move(wait)),
      sendHttp_(fcmHttpSettings(config)) {}

std::string FcmSender::buildDocument(const GcmMessage& message, std::uint32_t messageId) const {
  return fcmDocument(message, messageId, sendStamp(clock_()));
}

GcmPostResult FcmSender::post(const std::string& body) {
  int attempts = 0;
  std::chrono::milliseconds waited(0);
  bool tokenRenewed = false;
  for (;;) {
    // Tracks which service was being called when the NetError came, so describeFailure can blame
    // sign-in or the send.
    Service step = Service::SignIn;
    try {
      const std::string token = signIn_.token();
      step = Service::Fcm;
      sendHttp_.setHeader("Authorization", "Bearer " + token);
      sendHttp_.setHeader("Content-Type", "application/json");
      return {true, sendHttp_.post(sendUrl_, body), std::nullopt};
    } catch (const NetError& error) {
      ++attempts;
      const FailedAttempt failure = failedAttempt(error);
      // One immediate retry with a new token after a 401 from the send. It still counts as an
      // attempt, so with maxAttempts 1 the 401 is reported instead.
      if (step == Service::Fcm && failure.status == 401 && !tokenRenewed && attempts < retry_.limits().maxAttempts) {
        signIn_.drop();
        tokenRenewed = true;
        continue;
      }
      // No delay means the policy gives up: the limit of attempts or of total wait is reached, or
      // the failure cannot pass.
      const auto delay = retry_.delayBeforeNext(failure, attempts, waited, clock_());
      if (!delay) return undelivered(undeliveredText(error, failure), describeFailure(step, error), attempts);
      // The waiter blocks (by default it sleeps). The total wait then grows so that the policy can
      // cap it.
      wait_({*delay, attempts, retry_.limits().maxAttempts, failure});
      waited += *delay;
    }
  }
}
