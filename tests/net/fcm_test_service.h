// A local stand-in for the two services behind FCM's HTTP v1 API: the OAuth
// token endpoint and the v1 send endpoint, on one HTTPS server on 127.0.0.1,
// with a service-account key whose RSA key pair is made when the service is.
//
// The token endpoint checks the assertion as Google does: the form's
// grant_type, the JWT's header, its claims and its RS256 signature against the
// public half of the key; it answers a good one with a fresh access token and
// a bad one with 400 "invalid_grant". The send endpoint takes only tokens it
// issued and has not revoked (401 otherwise), then answers with the next
// scripted reply, or with a success when none is left.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/net/test_server.h"

class FcmTestService {
 public:
  static constexpr const char* projectId = "torvik-test";
  static constexpr const char* clientEmail = "torvik-sender@torvik-test.iam.gserviceaccount.com";
  static constexpr const char* sendPath = "/v1/projects/torvik-test/messages:send";
  static constexpr const char* successReply = R"({"name":"projects/torvik-test/messages/0:1"})";

  // Writes the server's certificate and key into dir and starts the server.
  explicit FcmTestService(const std::string& dir);
  ~FcmTestService();

  // The service-account key file's text, as the Firebase console gives it.
  const std::string& keyFileText() const { return keyFile_; }
  // The CA file that trusts the server.
  const std::string& caFile() const { return caFile_; }
  // Where the v1 API lives: "https://127.0.0.1:<port>".
  std::string baseUrl() const;

  // The "expires_in" of the tokens issued from now on.
  void setTokenLifetime(long seconds);
  // A reply of the send endpoint: status, body, and a Retry-After header
  // when retryAfter is not empty. A stalled reply is held back until the
  // service ends, so that the client's read time-out strikes first.
  struct Reply {
    int status;
    std::string body;
    std::string retryAfter{};
    bool stalled = false;
  };
  // Replies of the next sends, in order.
  void scriptSends(std::vector<Reply> replies);
  // Every token issued so far stops being accepted.
  void revokeTokens();

  // Tokens issued, in order; the claims of each accepted assertion; the
  // reasons for each refused one.
  std::vector<std::string> issuedTokens() const;
  std::vector<nlohmann::json> acceptedClaims() const;
  std::vector<std::string> refusals() const;
  // The requests to the send endpoint, in order.
  std::vector<httplib::Request> sends() const;

 private:
  void token(const httplib::Request& request, httplib::Response& response);
  void send(const httplib::Request& request, httplib::Response& response);
  // Empty when the assertion is good; else what is wrong with it.
  std::string check(const std::string& assertion, nlohmann::json& claims) const;

  std::string keyFile_;
  std::string caFile_;
  std::string publicKeyPem_;
  TestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = false;  // stalled replies go out
  long tokenLifetime_ = 3600;
  size_t revokedBefore_ = 0;  // issued_[i] is accepted when i >= revokedBefore_
  std::vector<std::string> issued_;
  std::vector<nlohmann::json> claims_;
  std::vector<std::string> refusals_;
  std::deque<Reply> script_;
  std::vector<httplib::Request> sends_;
};

// A service-account key file of the test project, as the Firebase console
// gives it, whose tokens come from tokenUri, with a key pair made for it; and
// the public half of the key (PEM), which checks its assertions.
struct TestServiceAccountKey {
  std::string keyFile;
  std::string publicKeyPem;
};
TestServiceAccountKey makeServiceAccountKey(const std::string& tokenUri);

// The bytes of base64url text (padding optional); throws on bad text.
std::string fromBase64Url(std::string text);
