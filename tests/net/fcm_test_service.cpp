#include "tests/net/fcm_test_service.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

std::string certificateIn(const std::string& dir) {
  writeSelfSignedCertificate(dir + "/fcm-cert.pem", dir + "/fcm-server-key.pem");
  return dir + "/fcm-cert.pem";
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using Bio = std::unique_ptr<BIO, int (*)(BIO*)>;

}  // namespace

std::string fromBase64Url(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  size_t padding = (4 - text.size() % 4) % 4;
  if (padding == 3) throw std::invalid_argument("base64url text of impossible length");
  text.append(padding, '=');
  std::string bytes(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) throw std::invalid_argument("not base64url: " + text);
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

TestServiceAccountKey makeServiceAccountKey(const std::string& tokenUri) {
  Key key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot make the service account's key pair");
  Bio privatePem(BIO_new(BIO_s_mem()), BIO_free);
  Bio publicPem(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PrivateKey(privatePem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(publicPem.get(), key.get()) != 1)
    throw std::runtime_error("cannot write the service account's key pair");
  return {nlohmann::json{{"type", "service_account"},
                         {"project_id", FcmTestService::projectId},
                         {"private_key_id", "0123456789abcdef"},
                         {"private_key", bioText(privatePem.get())},
                         {"client_email", FcmTestService::clientEmail},
                         {"client_id", "100000000000000000001"},
                         {"auth_uri", "https://accounts.example/o/oauth2/auth"},
                         {"token_uri", tokenUri},
                         {"universe_domain", "googleapis.com"}}
              .dump(2),
          bioText(publicPem.get())};
}

FcmTestService::FcmTestService(const std::string& dir)
    : caFile_(certificateIn(dir)), server_(caFile_, dir + "/fcm-server-key.pem") {
  server_.on("POST", "/token", [this](const httplib::Request& q, httplib::Response& r) { token(q, r); });
  server_.on("POST", sendPath, [this](const httplib::Request& q, httplib::Response& r) { send(q, r); });
  server_.start();
  TestServiceAccountKey key = makeServiceAccountKey(server_.url("/token"));
  keyFile_ = std::move(key.keyFile);
  publicKeyPem_ = std::move(key.publicKeyPem);
}

FcmTestService::~FcmTestService() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ending_ = true;
  }
  ended_.notify_all();
}

std::string FcmTestService::baseUrl() const { return server_.url(""); }

void FcmTestService::setTokenLifetime(long seconds) {
  std::lock_guard<std::mutex> guard(mutex_);
  tokenLifetime_ = seconds;
}

void FcmTestService::scriptSends(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_.assign(replies.begin(), replies.end());
}

void FcmTestService::revokeTokens() {
  std::lock_guard<std::mutex> guard(mutex_);
  revokedBefore_ = issued_.size();
}

std::vector<std::string> FcmTestService::issuedTokens() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return issued_;
}

std::vector<nlohmann::json> FcmTestService::acceptedClaims() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return claims_;
}

std::vector<std::string> FcmTestService::refusals() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return refusals_;
}

std::vector<httplib::Request> FcmTestService::sends() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sends_;
}

std::string FcmTestService::check(const std::string& assertion, nlohmann::json& claims) const {
  size_t first = assertion.find('.');
  size_t second = first == std::string::npos ? first : assertion.find('.', first + 1);
  if (second == std::string::npos || assertion.find('.', second + 1) != std::string::npos)
    return "not three parts";
  try {
    nlohmann::json header = nlohmann::json::parse(fromBase64Url(assertion.substr(0, first)));
    if (header != nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}}) return "header " + header.dump();
    claims = nlohmann::json::parse(fromBase64Url(assertion.substr(first + 1, second - first - 1)));
    std::string signature = fromBase64Url(assertion.substr(second + 1));
    Bio pem(BIO_new_mem_buf(publicKeyPem_.data(), static_cast<int>(publicKeyPem_.size())), BIO_free);
    Key key(PEM_read_bio_PUBKEY(pem.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(assertion.data()), second) != 1)
      return "bad signature";
    if (claims.value("iss", "") != clientEmail) return "iss " + claims.dump();
    if (claims.value("scope", "") != "https://www.googleapis.com/auth/firebase.messaging") return "scope";
    if (claims.value("aud", "") != server_.url("/token")) return "aud " + claims.dump();
    if (!claims["iat"].is_number_integer() || !claims["exp"].is_number_integer() ||
        claims["exp"].get<long long>() - claims["iat"].get<long long>() != 3600)
      return "iat/exp " + claims.dump();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

void FcmTestService::token(const httplib::Request& request, httplib::Response& response) {
  nlohmann::json claims;
  std::string wrong = request.get_header_value("Content-Type") != "application/x-www-form-urlencoded"
                          ? "content type " + request.get_header_value("Content-Type")
                      : request.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer"
                          ? "grant_type " + request.get_param_value("grant_type")
                          : check(request.get_param_value("assertion"), claims);
  std::lock_guard<std::mutex> guard(mutex_);
  if (!wrong.empty()) {
    refusals_.push_back(wrong);
    response.status = 400;
    response.set_content(R"({"error":"invalid_grant","error_description":"Invalid JWT."})", "application/json");
    return;
  }
  claims_.push_back(claims);
  issued_.push_back("ya29.test-token-" + std::to_string(issued_.size() + 1));
  response.set_content(nlohmann::json{{"access_token", issued_.back()},
                                      {"expires_in", tokenLifetime_},
                                      {"token_type", "Bearer"}}
                           .dump(),
                       "application/json");
}

void FcmTestService::send(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock<std::mutex> guard(mutex_);
  sends_.push_back(request);
  std::string authorization = request.get_header_value("Authorization");
  auto token = std::find_if(issued_.begin() + static_cast<long>(revokedBefore_), issued_.end(),
                            [&](const std::string& t) { return authorization == "Bearer " + t; });
  if (token == issued_.end()) {
    response.status = 401;
    response.set_content(R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})", "application/json");
    return;
  }
  if (script_.empty()) {
    response.set_content(successReply, "application/json");
    return;
  }
  const Reply reply = script_.front();
  script_.pop_front();
  // Bounded, should a test forget to end the service.
  if (reply.stalled) ended_.wait_for(guard, std::chrono::seconds(30), [this] { return ending_; });
  response.status = reply.status;
  response.set_content(reply.body, "application/json");
  if (!reply.retryAfter.empty()) response.set_header("Retry-After", reply.retryAfter);
}
