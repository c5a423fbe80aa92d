#include "net/fcm_sender.h"

#include <nlohmann/json.hpp>

#include "net/json_writer.h"
#include "wrapper/code_page.h"

namespace {

HttpSettings fcmHttpSettings(const FcmConfig& config) {
  HttpSettings settings;
  settings.accept = "application/json";
  settings.connectTimeoutMs = config.connectTimeoutMs;
  settings.readTimeoutMs = config.readTimeoutMs;
  settings.caFile = config.caFile;
  return settings;
}

bool mayPassOnRetry(long status) { return status == 429 || status >= 500; }

GcmPostResult refused(const HttpStatusError& error) {
  return {false, error.body().empty() ? std::string(error.what()) : error.body()};
}

}  // namespace

FcmSender::FcmSender(const FcmConfig& config, GcmClock clock)
    : account_(parseServiceAccount(config.serviceAccountKey)),
      sendUrl_(config.baseUrl + "/v1/projects/" + account_.projectId + "/messages:send"),
      clock_(std::move(clock)),
      tokenHttp_(fcmHttpSettings(config)),
      sendHttp_(fcmHttpSettings(config)) {}

std::string FcmSender::buildDocument(const GcmMessage& message, std::uint32_t messageId) const {
  SendStamp stamp = sendStamp(clock_());
  JsonValue root = JsonValue::object();
  JsonValue& fcmMessage = root.put("message", JsonValue::object());
  fcmMessage.put("token", JsonValue(message.gcmToken));
  JsonValue& data = fcmMessage.put("data", JsonValue::object());
  data.put("message", JsonValue(codePage::toUtf8(message.msg)));
  data.put("sms", JsonValue(serialize(smsArray(message, messageId, stamp))));
  return serialize(root);
}

std::string FcmSender::accessToken() {
  std::time_t now = clock_();
  if (!token_.empty() && now < tokenExpiry_ - tokenMargin) return token_;
  token_.clear();
  std::string reply = tokenHttp_.post(account_.tokenUri,
                                      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                                          signedAssertion(account_, now));
  nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("access_token") ||
      !answer["access_token"].is_string() || answer["access_token"].get<std::string>().empty())
    throw NetError("Invalid token reply: no \"access_token\"");
  std::time_t lifetime = 3600;
  if (answer.contains("expires_in") && answer["expires_in"].is_number_integer())
    lifetime = answer["expires_in"].get<std::time_t>();
  token_ = answer["access_token"].get<std::string>();
  tokenExpiry_ = now + lifetime;
  return token_;
}

GcmPostResult FcmSender::post(const std::string& body) {
  bool tokenRenewed = false;
  for (int attempt = 0; attempt < maxAttempts; attempt++) {
    try {
      sendHttp_.setHeader("Authorization", "Bearer " + accessToken());
      sendHttp_.setHeader("Content-Type", "application/json");
      return {true, sendHttp_.post(sendUrl_, body)};
    } catch (const HttpStatusError& error) {
      // token_ is set only once a token came, so with one in hand the 401 is the send's.
      if (error.status() == 401 && !token_.empty() && !tokenRenewed) {
        token_.clear();
        tokenRenewed = true;
      } else if (!mayPassOnRetry(error.status())) {
        return refused(error);
      }
    } catch (const NetError&) {
      // counted; the next attempt follows at once
    }
  }
  return {false, "Fail to post."};
}
