#include "net/gcm_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "tests/net/test_server.h"
#include "tests/support/temp_dir.h"
#include "wrapper/code_page.h"

namespace {

const std::string kKey = "AIzaSyTEST-key-for-the-local-gcm-server";  // 39 characters
const std::string kReply = R"({"multicast_id":7,"success":0,"failure":1,"results":[{"error":"InvalidRegistration"}]})";

std::time_t localTime(int year, int month, int day, int hour, int minute) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = 30;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

GcmClock fixedClock(std::time_t now) {
  return [now] { return now; };
}

}  // namespace

TEST(GcmDocumentTest, DocumentIsWrittenByteForByte) {
  codePage::setCharset("BIG5");
  GcmMessage message;
  message.gcmToken = "APA91b:tok/en\xA4\xA4";                  // unchanged, not converted
  message.msg = "";
  message.id = "1";
  message.title = "\xA4\xA4\x22\xB3\x5C\x5C\xA5\x5C";         // 中"許\功: Big5 trail bytes 0x5C are no backslashes
  message.content = "line 1\r\n<b>line 2</b>";
  message.imgurl = "http://img.example/a/0.jpg";
  GcmSender sender(GcmConfig{}, fixedClock(localTime(2026, 3, 7, 9, 5)));
  std::string json = sender.buildDocument(message, 8194);
  codePage::setCharset("");
  EXPECT_EQ(json,
            "{\"registration_ids\":[\"APA91b:tok\\/en\xA4\xA4\"],"
            "\"data\":{\"message\":\"\","
            "\"sms\":[{\"id\":\"1\","
            "\"title\":\"\xE4\xB8\xAD\\\"\xE8\xA8\xB1\\\\\xE5\x8A\x9F\","
            "\"content\":\"line 1\\r\\n<b>line 2<\\/b>\","
            "\"imgurl\":\"http:\\/\\/img.example\\/a\\/0.jpg\","
            "\"date\":\"2026\\/03\\/07\",\"time\":\"09:05\","
            "\"message_id\":\"8194\"}]}}");
}

TEST(GcmDocumentTest, ClockIsReadOnceAndMessageIdIsDecimal) {
  int readings = 0;
  GcmSender sender(GcmConfig{}, [&readings] {
    readings++;
    return std::time_t(-1);
  });
  std::string json = sender.buildDocument(GcmMessage{}, 4294967295u);
  EXPECT_EQ(readings, 1);
  EXPECT_TRUE(json.ends_with(R"("date":"1970\/01\/01","time":"00:00","message_id":"4294967295"}]}})")) << json;
  EXPECT_NE(sender.buildDocument(GcmMessage{}, 8194), sender.buildDocument(GcmMessage{}, 8195));
}

TEST(GcmDocumentTest, StampHasFixedWidthDateAndTime) {
  struct Case {
    std::time_t now;
    std::string date;
    std::string time;
  };
  const Case cases[] = {
      {localTime(2026, 3, 7, 9, 5), "2026/03/07", "09:05"},
      {localTime(2026, 12, 31, 23, 59), "2026/12/31", "23:59"},
      {localTime(2001, 1, 1, 0, 0), "2001/01/01", "00:00"},
      {localTime(2026, 10, 10, 12, 30), "2026/10/10", "12:30"},
      {-1, "1970/01/01", "00:00"},
      {std::numeric_limits<std::time_t>::min(), "1970/01/01", "00:00"},
      {std::numeric_limits<std::time_t>::max(), "1970/01/01", "00:00"},  // local time cannot express it
      {localTime(9999, 12, 31, 12, 0) + 7 * 86400, "1970/01/01", "00:00"},  // past four digits
  };
  for (const Case& c : cases) {
    SendStamp stamp = sendStamp(c.now);
    EXPECT_EQ(stamp.date, c.date) << c.now;
    EXPECT_EQ(stamp.time, c.time) << c.now;
  }
}

TEST(GcmProfileTest, BuiltInEndpointAndClientSettings) {
  GcmConfig defaults;
  EXPECT_EQ(defaults.url.rfind("https://", 0), 0u);
  EXPECT_TRUE(defaults.url.ends_with("/gcm/send"));
  EXPECT_EQ(defaults.serverKey.size(), 39u);
  EXPECT_EQ(defaults.caFile, "");
  HttpSettings settings = gcmHttpSettings(defaults);
  EXPECT_EQ(settings.userName, "");  // no basic authentication
  EXPECT_TRUE(settings.followRedirects);
  EXPECT_EQ(settings.connectTimeoutMs, 60000);
  EXPECT_EQ(settings.readTimeoutMs, 60000);
  EXPECT_EQ(settings.accept, "text/html, */*");
  EXPECT_EQ(settings.userAgent, "Mozilla/3.0 (compatible; Indy Library)");
}

// A GCM endpoint over HTTPS that fails the first failures requests with 500
// and answers the others with kReply.
class GcmPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeSelfSignedCertificate(dir.file("cert.pem"), dir.file("key.pem"));
    server = std::make_unique<TestServer>(dir.file("cert.pem"), dir.file("key.pem"));
    server->on("POST", "/gcm/send", [this](const httplib::Request&, httplib::Response& response) {
      if (failures-- > 0) {
        response.status = 500;
        return;
      }
      response.set_content(kReply, "application/json");
    });
    server->on("POST", "/moved/gcm/send", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/gcm/send", 302);
    });
    server->start();
  }

  GcmConfig config(const std::string& path = "/gcm/send", bool trusted = true) const {
    return GcmConfig{server->url(path), kKey, trusted ? dir.file("cert.pem") : "", 5000, 5000};
  }

  void expectGcmRequest(const httplib::Request& request, const std::string& body) const {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/gcm/send");
    EXPECT_EQ(request.get_header_value_count("Authorization"), 1u);
    EXPECT_EQ(request.get_header_value("Authorization"), "key=" + kKey);
    EXPECT_EQ(request.get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(request.get_header_value("Accept"), "text/html, */*");
    EXPECT_EQ(request.get_header_value("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    EXPECT_EQ(request.body, body);
  }

  TempDir dir;
  std::atomic<int> failures{0};
  std::unique_ptr<TestServer> server;
  const std::string body = "{\"registration_ids\":[\"t\"],\"data\":{\"message\":\"\xE4\xB8\xAD\\/\"}}";
};

TEST_F(GcmPostTest, PostSendsTheDocumentWithKeyAndJsonType) {
  GcmSender sender(config());
  GcmPostResult result = sender.post(body);
  EXPECT_TRUE(result.delivered);
  EXPECT_EQ(result.text, kReply);  // GCM's own error report is a reply like any other
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  expectGcmRequest(requests[0], body);
}

TEST_F(GcmPostTest, FirstAttemptFailsSecondDelivers) {
  failures = 1;
  GcmSender sender(config());
  GcmPostResult result = sender.post(body);
  EXPECT_TRUE(result.delivered);
  EXPECT_EQ(result.text, kReply);
  EXPECT_EQ(server->requestCount(), 2u);
}

TEST_F(GcmPostTest, FiveFailedAttemptsGiveFailToPost) {
  failures = 1000;
  GcmSender sender(config());
  GcmPostResult result = sender.post(body);
  EXPECT_FALSE(result.delivered);
  EXPECT_EQ(result.text, "Fail to post.");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) expectGcmRequest(request, body);  // whole body, headers every time
}

TEST_F(GcmPostTest, UntrustedServerGetsNothing) {
  GcmSender sender(config("/gcm/send", false));
  GcmPostResult result = sender.post(body);
  EXPECT_FALSE(result.delivered);
  EXPECT_EQ(result.text, "Fail to post.");
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(GcmPostTest, RedirectIsFollowedWithTheBody) {
  GcmSender sender(config("/moved/gcm/send"));
  GcmPostResult result = sender.post(body);
  EXPECT_TRUE(result.delivered);
  EXPECT_EQ(result.text, kReply);
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/moved/gcm/send");
  expectGcmRequest(requests[1], body);
}
