/*
 * Builds the legacy GCM document and posts it with the server key. Failed posts are retried at
 * once up to maxAttempts times, and the last failure is reported.
 */
#include "net/gcm_sender.h"

#include "net/json_writer.h"
#include "wrapper/code_page.h"

HttpSettings gcmHttpSettings(const GcmConfig& config) {
  HttpSettings settings;
  settings.followRedirects = true;
  settings.connectTimeoutMs = config.connectTimeoutMs;
  settings.readTimeoutMs = config.readTimeoutMs;
  settings.caFile = config.caFile;
  return settings;
}

// http_ is built from config_, the moved-in copy, since config is empty after the move.
GcmSender::GcmSender(GcmConfig config, GcmClock clock)
    : config_(std::move(config)), clock_(std::move(clock)), http_(gcmHttpSettings(config_)) {}

std::string GcmSender::buildDocument(const GcmMessage& message, std::uint32_t messageId) const {
  SendStamp stamp = sendStamp(clock_());
  JsonValue root = JsonValue::object();
  // registration_ids is an array holding the single token.
  root.put("registration_ids", JsonValue::array()).append(JsonValue(message.gcmToken));
  JsonValue& data = root.put("data", JsonValue::object());
  data.put("message", JsonValue(codePage::toUtf8(message.msg)));
  // Unlike fcmDocument, sms stays a real JSON array here.
  data.put("sms", smsArray(message, messageId, stamp));
  return serialize(root);
}

GcmPostResult GcmSender::post(const std::string& body) {
  std::optional<Failure> failure;
  // The headers are reset on each attempt, which keeps them in place even if something else
  // changed them on the shared client.
  for (int attempt = 0; attempt < maxAttempts; attempt++) {
    http_.setHeader("Authorization", "key=" + config_.serverKey);
    http_.setHeader("Content-Type", "application/json");
    try {
      return {true, http_.post(config_.url, body), std::nullopt};
    } catch (const NetError& error) {
      // counted; the next attempt follows at once
      failure = describeFailure(Service::Gcm, error);
    }
  }
  return undelivered("Fail to post.", std::move(*failure), maxAttempts);
}
