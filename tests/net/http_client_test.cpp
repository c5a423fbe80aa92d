#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "tests/net/test_server.h"
#include "tests/support/temp_dir.h"

namespace {

void reply(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "text/plain");
}

// Both a GET and a POST of the client to url fail for cause, with a message that says so.
void expectBothFail(HttpClient& client, const std::string& url, NetError::Cause cause, const std::string& says) {
  for (const auto& request : {std::function<void()>([&] { client.get(url); }),
                              std::function<void()>([&] { client.post(url, std::string(4000, 'x')); })}) {
    try {
      request();
      ADD_FAILURE() << "no error";
    } catch (const NetError& e) {
      EXPECT_EQ(e.cause(), cause) << e.what();
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
}

}  // namespace

TEST(HttpClientTest, ErrorStatusesThrowAndOthersReturnTheBody) {
  struct Case {
    int status;
    bool fails;
  };
  const Case cases[] = {{200, false}, {201, false}, {302, false}, {399, false},
                        {400, true}, {401, true}, {404, true}, {500, true}, {503, true}};
  TestServer server;
  server.on("GET", R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    int status = std::stoi(request.matches[1]);
    reply(response, status, "body " + std::to_string(status));
    if (status == 302) response.set_header("Location", "/elsewhere");
    if (status == 503) response.set_header("Retry-After", "7");
  });
  server.start();
  HttpClient client(HttpSettings{});
  for (const Case& c : cases) {
    // The query may carry what the operator typed: the error's message, which goes to the log, leaves it out.
    std::string url = server.url("/status/" + std::to_string(c.status) + "?id=secret");
    if (c.fails) {
      try {
        client.get(url);
        ADD_FAILURE() << "no error for status " << c.status;
      } catch (const HttpStatusError& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP status " + std::to_string(c.status)), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        EXPECT_EQ(e.cause(), NetError::Cause::Status);
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.body(), "body " + std::to_string(c.status));
        EXPECT_EQ(e.retryAfter(), c.status == 503 ? "7" : "");
      }
    } else {
      EXPECT_EQ(client.get(url), "body " + std::to_string(c.status));
    }
  }
  EXPECT_EQ(server.requestCount(), std::size(cases));  // the 302 was not followed
}

TEST(HttpClientTest, RefusedConnectionThrows) {
  RefusingPort port;
  HttpClient client(HttpSettings{});
  expectBothFail(client, port.url(), NetError::Cause::Connect, "Couldn't connect");
}

// A request whose body went out waits no longer for the reply than one without.
TEST(HttpClientTest, SilentServerHitsTheReadTimeout) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server;
  auto silent = [released](const httplib::Request&, httplib::Response& response) {
    released.wait_for(std::chrono::seconds(30));  // bounds a broken test, orders nothing
    reply(response, 200, "late");
  };
  server.on("GET", "/slow", silent);
  server.on("POST", "/slow", silent);
  server.start();
  HttpSettings settings;
  settings.readTimeoutMs = 1000;
  HttpClient client(settings);
  expectBothFail(client, server.url("/slow"), NetError::Cause::Timeout, "nothing received for 1000 ms");
  release.set_value();
}

TEST(HttpClientTest, CookiesSetByTheServerComeBack) {
  TestServer server;
  server.on("GET", "/login", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Set-Cookie", "session=abc123; Path=/");
    reply(response, 200, "in");
  });
  server.on("GET", "/next", [](const httplib::Request& request, httplib::Response& response) {
    reply(response, 200, request.get_header_value("Cookie"));
  });
  server.start();
  HttpClient client(HttpSettings{});
  EXPECT_EQ(client.get(server.url("/next")), "");
  client.get(server.url("/login"));
  EXPECT_EQ(client.get(server.url("/next")), "session=abc123");
}

TEST(HttpClientTest, HeadersAreReplacedNotRepeated) {
  TestServer server;
  server.on("POST", "/h", [](const httplib::Request&, httplib::Response& response) { reply(response, 200, "ok"); });
  server.start();
  HttpClient client(HttpSettings{});
  client.setHeader("X-Key", "first");
  client.setHeader("x-key", "second");
  client.setHeader("content-type", "application/json");
  client.post(server.url("/h"), "{}");
  client.setHeader("Content-Type", "text/plain");
  client.post(server.url("/h"), "{}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].get_header_value_count("X-Key"), 1u);
  EXPECT_EQ(requests[0].get_header_value("X-Key"), "second");
  EXPECT_EQ(requests[0].get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(requests[1].get_header_value("Content-Type"), "text/plain");
  EXPECT_FALSE(requests[1].has_header("Expect"));
}

TEST(HttpClientTest, FollowedRedirectKeepsThePostAndItsBody) {
  TestServer server;
  server.on("POST", "/old", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/new", 302);
  });
  server.on("POST", "/new", [](const httplib::Request& request, httplib::Response& response) {
    reply(response, 200, "got " + request.body);
  });
  server.start();
  HttpSettings settings;
  settings.followRedirects = true;
  HttpClient client(settings);
  EXPECT_EQ(client.post(server.url("/old"), "payload"), "got payload");
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeSelfSignedCertificate(dir.file("cert.pem"), dir.file("key.pem"));
    server = std::make_unique<TestServer>(dir.file("cert.pem"), dir.file("key.pem"));
    server->on("GET", "/", [](const httplib::Request&, httplib::Response& response) { reply(response, 200, "secure"); });
    server->start();
  }

  TempDir dir;
  std::unique_ptr<TestServer> server;
};

TEST_F(HttpsTest, UntrustedCertificateIsRefusedBeforeAnyRequest) {
  HttpClient client(HttpSettings{});  // the system's CA store does not know the test certificate
  try {
    client.get(server->url("/"));
    FAIL() << "untrusted server accepted";
  } catch (const NetError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    EXPECT_EQ(e.cause(), NetError::Cause::Certificate);
  }
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(HttpsTest, TrustedCertificateIsAccepted) {
  HttpSettings settings;
  settings.caFile = dir.file("cert.pem");
  HttpClient client(settings);
  EXPECT_EQ(client.get(server->url("/")), "secure");
}
