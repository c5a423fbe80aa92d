#include "net/fcm_sender.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/gcm_sender.h"
#include "tests/net/fcm_test_service.h"
#include "tests/net/test_server.h"
#include "tests/support/temp_dir.h"
#include "wrapper/code_page.h"

namespace {

constexpr std::time_t kNow = 1773000000;

GcmMessage sampleMessage() {
  GcmMessage message;
  message.gcmToken = "fcm-token:APA91b/x";
  message.id = "1";
  message.title = "\xA4\xA4\x22\xB3\x5C\x5C\xA5\x5C";  // 中"許\功 in Big5: trail bytes 0x5C are no backslashes
  message.content = "line 1\r\n<b>line 2</b>";
  message.imgurl = "http://img.example/a/0.jpg";
  return message;
}

}  // namespace

TEST(Base64UrlTest, KnownValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "-_-_"},
      {std::string("\0\xFE", 2), "AP4"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Url(bytes), text);
    EXPECT_EQ(fromBase64Url(text), bytes);
  }
}

// The phone receives the text of the legacy "sms" array as the value of
// "sms", so the document carries it escaped once more.
TEST(FcmDocumentTest, BodyCarriesTheLegacySmsArrayAsText) {
  TempDir dir;
  FcmTestService service(dir.path());
  codePage::setCharset("BIG5");
  GcmClock clock = [] { return kNow; };
  FcmSender fcm(FcmConfig{service.keyFileText(), service.baseUrl(), service.caFile()}, clock);
  GcmSender gcm(GcmConfig{}, clock);
  std::string body = fcm.buildDocument(sampleMessage(), 8194);
  std::string legacy = gcm.buildDocument(sampleMessage(), 8194);
  codePage::setCharset("");
  SendStamp stamp = sendStamp(kNow);
  EXPECT_EQ(body,
            R"({"message":{"token":"fcm-token:APA91b\/x","data":{"message":"","sms":")"
            R"([{\"id\":\"1\",\"title\":\")"
            "\xE4\xB8\xAD\\\\\\\"\xE8\xA8\xB1\\\\\\\\\xE5\x8A\x9F"
            R"(\",\"content\":\"line 1\\r\\n<b>line 2<\\\/b>\",)"
            R"(\"imgurl\":\"http:\\\/\\\/img.example\\\/a\\\/0.jpg\",)"
            R"(\"date\":\")" +
                stamp.date.substr(0, 4) + R"(\\\/)" + stamp.date.substr(5, 2) + R"(\\\/)" + stamp.date.substr(8) +
                R"(\",\"time\":\")" + stamp.time + R"(\",\"message_id\":\"8194\"}]"}}})");
  // Decoded once, "sms" is byte for byte what the legacy document carried.
  nlohmann::json decoded = nlohmann::json::parse(body);
  std::string sms = decoded["message"]["data"]["sms"];
  EXPECT_NE(legacy.find(",\"sms\":" + sms + "}}"), std::string::npos) << legacy << "\n" << sms;
  EXPECT_EQ(fcm.sendUrl(), service.baseUrl() + FcmTestService::sendPath);
}

TEST(ServiceAccountTest, KeysThatAreNoServiceAccountKeysAreRefused) {
  TempDir dir;
  FcmTestService service(dir.path());
  nlohmann::json good = nlohmann::json::parse(service.keyFileText());
  ServiceAccount account = parseServiceAccount(service.keyFileText());
  EXPECT_EQ(account.projectId, FcmTestService::projectId);
  EXPECT_EQ(account.clientEmail, FcmTestService::clientEmail);
  EXPECT_EQ(account.tokenUri, service.baseUrl() + "/token");

  auto without = [&good](const char* member) {
    nlohmann::json key = good;
    key.erase(member);
    return key.dump();
  };
  auto with = [&good](const char* member, nlohmann::json value) {
    nlohmann::json key = good;
    key[member] = value;
    return key.dump();
  };
  const std::pair<std::string, const char*> cases[] = {
      {"", "不是 JSON 物件"},
      {"<html>not json</html>", "不是 JSON 物件"},
      {"[1,2]", "不是 JSON 物件"},
      {R"({"type":"authorized_user","client_id":"x","refresh_token":"y"})", "\"type\" 不是 \"service_account\""},
      {without("type"), "缺少 \"type\""},
      {without("project_id"), "缺少 \"project_id\""},
      {with("client_email", 5), "缺少 \"client_email\""},
      {with("token_uri", ""), "缺少 \"token_uri\""},
      {with("token_uri", "file:///etc/passwd"), "\"token_uri\" 不是網址"},
      {without("private_key"), "缺少 \"private_key\""},
      {with("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), "不是 RSA 私密金鑰"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    try {
      parseServiceAccount(text);
      ADD_FAILURE() << "accepted";
    } catch (const ServiceAccountError& error) {
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
  }
  FcmConfig keyless;
  keyless.serviceAccountKey = without("private_key");
  EXPECT_THROW(FcmSender{keyless}, ServiceAccountError);
}

class FcmPostTest : public ::testing::Test {
 protected:
  FcmConfig config() const { return FcmConfig{service.keyFileText(), service.baseUrl(), service.caFile(), 5000, 5000}; }

  // The waits in milliseconds, in order.
  std::vector<long> waitsMs() const {
    std::vector<long> ms;
    for (const RetryWait& w : waits) ms.push_back(static_cast<long>(w.delay.count()));
    return ms;
  }

  TempDir dir;
  FcmTestService service{dir.path()};
  std::time_t now = kNow;
  GcmClock clock = [this] { return now; };
  // Keeps each wait instead of sleeping, with the sends made before it.
  std::vector<RetryWait> waits;
  std::vector<size_t> sendsBeforeWait;
  RetryWaiter wait = [this](const RetryWait& w) {
    waits.push_back(w);
    sendsBeforeWait.push_back(service.sends().size());
  };
  const std::string body = R"({"message":{"token":"t","data":{"message":"中"}}})";
};

TEST_F(FcmPostTest, TokenIsSignedCheckedAndKeptAcrossSends) {
  FcmSender sender(config(), clock, wait);
  GcmPostResult first = sender.post(body);
  now += 600;
  GcmPostResult second = sender.post(body);
  EXPECT_TRUE(first.delivered);
  EXPECT_EQ(first.text, FcmTestService::successReply);
  EXPECT_TRUE(second.delivered);
  EXPECT_EQ(service.refusals(), std::vector<std::string>{});
  ASSERT_EQ(service.issuedTokens().size(), 1u);
  nlohmann::json claims = service.acceptedClaims().at(0);
  EXPECT_EQ(claims["iat"], kNow);
  EXPECT_EQ(claims["exp"], kNow + 3600);
  auto sends = service.sends();
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& request : sends) {
    EXPECT_EQ(request.path, FcmTestService::sendPath);
    EXPECT_EQ(request.get_header_value_count("Authorization"), 1u);
    EXPECT_EQ(request.get_header_value("Authorization"), "Bearer " + service.issuedTokens()[0]);
    EXPECT_EQ(request.get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(request.body, body);
  }
}

TEST_F(FcmPostTest, TokenIsRenewedShortlyBeforeItExpires) {
  service.setTokenLifetime(1000);
  FcmSender sender(config(), clock, wait);
  ASSERT_TRUE(sender.post(body).delivered);
  now = kNow + 1000 - FcmSignIn::tokenMargin - 1;  // still kept
  ASSERT_TRUE(sender.post(body).delivered);
  EXPECT_EQ(service.issuedTokens().size(), 1u);
  now = kNow + 1000 - FcmSignIn::tokenMargin;  // renewed
  ASSERT_TRUE(sender.post(body).delivered);
  ASSERT_EQ(service.issuedTokens().size(), 2u);
  EXPECT_EQ(service.acceptedClaims()[1]["iat"], now);
  EXPECT_EQ(service.sends().back().get_header_value("Authorization"), "Bearer " + service.issuedTokens()[1]);
}

TEST_F(FcmPostTest, RefusedTokenIsFetchedAgainOnce) {
  FcmSender sender(config(), clock, wait);
  ASSERT_TRUE(sender.post(body).delivered);
  service.revokeTokens();  // the service no longer takes the kept token
  GcmPostResult result = sender.post(body);
  EXPECT_TRUE(result.delivered);
  EXPECT_EQ(service.issuedTokens().size(), 2u);
  EXPECT_EQ(service.sends().size(), 3u);

  // A second 401 with the fresh token is an answer: no third token.
  service.scriptSends({{401, R"({"error":{"status":"UNAUTHENTICATED"}})"}, {401, R"({"error":{"code":401}})"}});
  result = sender.post(body);
  EXPECT_FALSE(result.delivered);
  EXPECT_EQ(result.text, R"({"error":{"code":401}})");
  EXPECT_EQ(service.issuedTokens().size(), 3u);
  EXPECT_EQ(service.sends().size(), 5u);
}

TEST_F(FcmPostTest, OnlyFailuresThatCanPassAreTriedAgainAfterAWait) {
  const std::string unregistered =
      R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND",)"
      R"("details":[{"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"UNREGISTERED"}]}})";
  const std::string invalid = R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})";
  using Replies = std::vector<FcmTestService::Reply>;
  struct Case {
    const char* what;
    Replies script;
    size_t sends;
    bool delivered;
    std::string text;
    std::vector<long> waitsMs;  // exponential from 500 ms, the waits of a message 6 s in all
    std::optional<FailureKind> failure;
  };
  const Case cases[] = {
      {"503 five times", Replies(5, {503, "{}"}), 5, false, "Fail to post.", {500, 1000, 2000, 2500},
       FailureKind::Unavailable},
      {"503 four times", Replies(4, {503, "{}"}), 5, true, FcmTestService::successReply, {500, 1000, 2000, 2500}, {}},
      {"429 then 500", {{429, "{}"}, {500, "{}"}}, 3, true, FcmTestService::successReply, {500, 1000}, {}},
      {"404 UNREGISTERED", {{404, unregistered}}, 1, false, unregistered, {}, FailureKind::Refused},
      {"400 INVALID_ARGUMENT", {{400, invalid}}, 1, false, invalid, {}, FailureKind::Refused},
      {"403 without a body", {{403, ""}}, 1, false, "", {}, FailureKind::WrongCredentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = service.sends().size();
    waits.clear();
    service.scriptSends(c.script);
    FcmSender sender(config(), clock, wait);
    GcmPostResult result = sender.post(body);
    EXPECT_EQ(service.sends().size() - before, c.sends);
    EXPECT_EQ(result.delivered, c.delivered);
    if (c.text.empty())
      EXPECT_NE(result.text.find("HTTP status 403"), std::string::npos) << result.text;
    else
      EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(waitsMs(), c.waitsMs);
    ASSERT_EQ(result.failure.has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(result.failure->kind, *c.failure) << result.failure->text;
      EXPECT_NE(result.failure->detail.find(std::to_string(c.sends) + (c.sends == 1 ? " attempt;" : " attempts;")),
                std::string::npos)
          << result.failure->detail;
    }
  }
}

// The service's Retry-After, in seconds or as a date, is waited for before
// the next attempt; one asking for longer than the waits may take ends the
// post at once.
TEST_F(FcmPostTest, TheWaitTheServiceAsksForIsHonoured) {
  char inOneSecond[64];
  const std::time_t later = kNow + 1;
  std::tm utc{};
  gmtime_r(&later, &utc);
  std::strftime(inOneSecond, sizeof inOneSecond, "%a, %d %b %Y %H:%M:%S GMT", &utc);  // the C locale's names
  service.scriptSends({{503, R"({"error":{"status":"UNAVAILABLE"}})", "2"},
                       {429, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})", inOneSecond}});
  FcmSender sender(config(), clock, wait);
  GcmPostResult result = sender.post(body);
  EXPECT_TRUE(result.delivered);
  EXPECT_EQ(waitsMs(), (std::vector<long>{2000, 1000}));
  EXPECT_EQ(sendsBeforeWait, (std::vector<size_t>{1, 2}));
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].attempts, 1);
  EXPECT_EQ(waits[0].maxAttempts, 5);
  EXPECT_EQ(waits[0].failure.status, 503);
  EXPECT_EQ(waits[0].failure.errorStatus, "UNAVAILABLE");
  EXPECT_EQ(waits[1].failure.status, 429);
  EXPECT_EQ(waits[1].failure.retryAfter, inOneSecond);
  EXPECT_EQ(service.sends().size(), 3u);

  waits.clear();
  service.scriptSends({{503, "{}", "60"}});
  result = sender.post(body);
  EXPECT_FALSE(result.delivered);
  EXPECT_EQ(result.text, "Fail to post.");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(service.sends().size(), 4u);
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->kind, FailureKind::Unavailable);
  EXPECT_NE(result.failure->text.find("Retry-After: 60"), std::string::npos) << result.failure->text;
}

TEST_F(FcmPostTest, WrongKeyIsRefusedByTheTokenEndpointAndNothingIsSent) {
  TempDir other;
  FcmTestService impostor(other.path());
  nlohmann::json key = nlohmann::json::parse(service.keyFileText());
  key["private_key"] = nlohmann::json::parse(impostor.keyFileText())["private_key"];
  FcmSender sender(FcmConfig{key.dump(), service.baseUrl(), service.caFile(), 5000, 5000}, clock, wait);
  GcmPostResult result = sender.post(body);
  EXPECT_FALSE(result.delivered);
  EXPECT_NE(result.text.find("invalid_grant"), std::string::npos) << result.text;
  EXPECT_EQ(service.refusals(), std::vector<std::string>{"bad signature"});
  EXPECT_TRUE(service.sends().empty());
  EXPECT_TRUE(waits.empty());
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->kind, FailureKind::WrongCredentials);
  EXPECT_NE(result.failure->text.find("Google 登入服務"), std::string::npos) << result.failure->text;
}

TEST_F(FcmPostTest, UnreachableOrUntrustedServiceFailsToPost) {
  FcmConfig untrusted = config();
  untrusted.caFile.clear();
  GcmPostResult result = FcmSender(untrusted, clock, wait).post(body);
  EXPECT_EQ(result.text, "Fail to post.");
  EXPECT_TRUE(service.issuedTokens().empty());
  EXPECT_TRUE(waits.empty());  // another attempt would meet the same certificate
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->kind, FailureKind::CertificateRefused);

  RefusingPort nobody;
  FcmConfig closed = config();  // the token comes, the send endpoint is not there
  closed.baseUrl = "https://127.0.0.1:" + std::to_string(nobody.port());
  result = FcmSender(closed, clock, wait).post(body);
  EXPECT_EQ(result.text, "Fail to post.");
  EXPECT_EQ(service.issuedTokens().size(), 1u);
  EXPECT_TRUE(service.sends().empty());
  EXPECT_EQ(waitsMs(), (std::vector<long>{500, 1000, 2000, 2500}));
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->kind, FailureKind::CannotConnect);
  EXPECT_NE(result.failure->text.find("Firebase 雲端訊息 (FCM)"), std::string::npos) << result.failure->text;
}
