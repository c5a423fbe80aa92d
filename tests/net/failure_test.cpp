#include "net/failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/vendor_service.h"
#include "tests/net/test_server.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kUnregistered =
    R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND",)"
    R"("details":[{"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"UNREGISTERED"}]}})";
const std::string kInvalidToken =
    R"({"error":{"code":400,"message":"The registration token is not a valid FCM registration token",)"
    R"("status":"INVALID_ARGUMENT"}})";
const std::string kInvalidGrant = R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})";

// The failure of a request that throws, as the service it went to tells it.
Failure failureOf(Service service, const std::function<void()>& request) {
  try {
    request();
  } catch (const NetError& error) {
    return describeFailure(service, error);
  }
  ADD_FAILURE() << "the request did not fail";
  return {};
}

// Answers GET /<status> with that status and the body and headers a test gives.
class ReplyingServer {
 public:
  ReplyingServer() {
    server.on("GET", R"(/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      response.set_content(body, "application/json");
      if (!retryAfter.empty()) response.set_header("Retry-After", retryAfter);
    });
    server.start();
  }

  std::function<void()> get(int status, std::string replyBody, std::string replyRetryAfter = {}) {
    return [this, status, replyBody, replyRetryAfter] {
      body = replyBody;
      retryAfter = replyRetryAfter;
      HttpClient(HttpSettings{}).get(server.url("/" + std::to_string(status)));
    };
  }

 private:
  TestServer server;
  std::string body, retryAfter;
};

}  // namespace

// Each cause, from real requests to local servers, gets its kind and a text
// that names the service and the cause, and says what to do; the detail keeps
// the error's message and the reply.
TEST(FailureTest, EachCauseIsToldWithWhatToDo) {
  TempDir dir;
  ReplyingServer replies;
  RefusingPort nobody;
  writeSelfSignedCertificate(dir.file("cert.pem"), dir.file("key.pem"));
  TestServer untrusted(dir.file("cert.pem"), dir.file("key.pem"));
  untrusted.start();
  TestServer htmlVendor;
  htmlVendor.on("POST", "/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body>maintenance</body></html>", "text/html");
  });
  htmlVendor.start();

  struct Case {
    const char* what;
    Service service;
    std::function<void()> request;
    FailureKind kind;
    std::vector<std::string> inText;
    std::vector<std::string> inDetail;
  };
  const Case cases[] = {
      {"vendor password refused", Service::Vendor, replies.get(401, "denied"), FailureKind::WrongCredentials,
       {"廠商服務", "HTTP 401", "帳號密碼", "F9", "廠商服務的密碼"}, {"HTTP status 401", "denied"}},
      {"vendor not there", Service::Vendor, [&] { VendorService(VendorConfig{nobody.url(), "pw", ""}).checkShop("1"); },
       FailureKind::CannotConnect, {"無法連線到廠商服務", "F9", "位址", "網路"}, {"Couldn't connect"}},
      {"photo service not there", Service::Photo, [&] { HttpClient(HttpSettings{}).get(nobody.url()); },
       FailureKind::CannotConnect, {"無法連線到相片服務", "啟動"}, {}},
      {"key refused at sign-in", Service::SignIn, replies.get(400, kInvalidGrant), FailureKind::WrongCredentials,
       {"Google 登入服務", "invalid_grant", "服務帳戶金鑰", "登入失敗", "訊息沒有送出", "F9"}, {"Invalid JWT Signature."}},
      {"other sign-in refusal", Service::SignIn, replies.get(400, R"({"error":"invalid_request"})"),
       FailureKind::Refused, {"Google 登入服務拒絕了", "invalid_request"}, {}},
      {"phone no longer registered", Service::Fcm, replies.get(404, kUnregistered), FailureKind::Refused,
       {"FCM 拒絕了這則訊息", "HTTP 404 UNREGISTERED", "gcm_token 已經失效", "Get Token"}, {"errorCode"}},
      {"message refused with a reason", Service::Fcm, replies.get(400, kInvalidToken), FailureKind::Refused,
       {"HTTP 400 INVALID_ARGUMENT", "not a valid FCM registration token", "gcm_token"}, {}},
      {"key of another project", Service::Fcm,
       replies.get(403, R"({"error":{"status":"PERMISSION_DENIED","details":[{"errorCode":"SENDER_ID_MISMATCH"}]}})"),
       FailureKind::WrongCredentials, {"SENDER_ID_MISMATCH", "Firebase 專案", "F9"}, {}},
      {"service overloaded", Service::Fcm, replies.get(503, R"({"error":{"status":"UNAVAILABLE"}})", "30"),
       FailureKind::Unavailable, {"暫時無法處理", "HTTP 503 UNAVAILABLE", "Retry-After: 30", "稍後再試"}, {}},
      {"server key refused", Service::Gcm, replies.get(401, "<HTML>Unauthorized</HTML>"),
       FailureKind::WrongCredentials, {"GCM 服務", "伺服器金鑰", "F9"}, {"<HTML>Unauthorized</HTML>"}},
      {"untrusted certificate", Service::Gcm, [&] { HttpClient(HttpSettings{}).get(untrusted.url("/")); },
       FailureKind::CertificateRefused, {"GCM 服務的安全憑證不被信任", "沒有送出任何資料"}, {"certificate"}},
      {"token reply that is no JSON", Service::Vendor,
       [&] { VendorService(VendorConfig{htmlVendor.url("/"), "pw", ""}).getMobileToken("0912345678"); },
       FailureKind::BadReply, {"廠商服務的回覆無法解讀", "F9"}, {"Invalid token reply"}},
      {"photo file missing", Service::Photo,
       [&] { VendorService(VendorConfig{"", "pw", nobody.url()}).sendPhoto(dir.file("none.jpg")); },
       FailureKind::FileUnreadable, {"無法讀取要上傳的檔案"}, {"none.jpg"}},
      {"no reply in time", Service::Fcm,
       [] { throw NetError(NetError::Cause::Timeout, "Request to https://fcm/ failed: Timeout was reached"); },
       FailureKind::TimedOut, {"Firebase 雲端訊息 (FCM)在時限內沒有回應", "網路"}, {"Timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Failure failure = failureOf(c.service, c.request);
    EXPECT_EQ(failure.kind, c.kind) << failure.text;
    EXPECT_EQ(std::count(failure.text.begin(), failure.text.end(), '\n'), 1) << failure.text;  // cause, then what to do
    for (const std::string& part : c.inText) EXPECT_NE(failure.text.find(part), std::string::npos) << failure.text;
    for (const std::string& part : c.inDetail)
      EXPECT_NE(failure.detail.find(part), std::string::npos) << failure.detail;
  }
}

TEST(FailureTest, DetailShowsTheStartOfALongReply) {
  ReplyingServer replies;
  const std::string page = "<html>" + std::string(10000, 'x') + "</html>";
  const Failure failure = failureOf(Service::Vendor, replies.get(500, page));
  EXPECT_EQ(failure.kind, FailureKind::Unavailable);
  EXPECT_NE(failure.detail.find("HTTP status 500\n<html>xxx"), std::string::npos) << failure.detail.substr(0, 200);
  EXPECT_LT(failure.detail.size(), 2200u);
}

TEST(FailureTest, ServiceErrorOfGoogleReplies) {
  const std::pair<std::string, ServiceError> cases[] = {
      {kUnregistered, {"UNREGISTERED", "Requested entity was not found."}},
      {kInvalidToken, {"INVALID_ARGUMENT", "The registration token is not a valid FCM registration token"}},
      {kInvalidGrant, {"invalid_grant", "Invalid JWT Signature."}},
      {R"({"error":{"status":"UNAVAILABLE",)"
       R"("details":[{"reason":"x"},{"errorCode":7},{"errorCode":"QUOTA_EXCEEDED"}]}})",
       {"QUOTA_EXCEEDED", ""}},
      {R"({"error":{"status":5,"message":["m"]}})", {"", ""}},
      {R"({"error":5})", {"", ""}},
      {R"({"name":"projects/p/messages/1"})", {"", ""}},
      {"<html>502 Bad Gateway</html>", {"", ""}},
      {"", {"", ""}},
  };
  for (const auto& [body, expected] : cases) {
    const ServiceError error = serviceError(body);
    EXPECT_EQ(error.status, expected.status) << body;
    EXPECT_EQ(error.message, expected.message) << body;
  }
}
