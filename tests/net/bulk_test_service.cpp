#include "tests/net/bulk_test_service.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/net/fcm_test_service.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"

namespace {

// Enough threads for every request a delivery keeps in flight.
void manyThreads(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(160); };
  server.set_keep_alive_max_count(100000);
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot find a free port");
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

void InFlight::enter() {
  std::lock_guard<std::mutex> guard(mutex_);
  most_ = std::max(most_, ++now_);
}

void InFlight::leave() {
  std::lock_guard<std::mutex> guard(mutex_);
  --now_;
}

int InFlight::most() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return most_;
}

BulkVendorService::BulkVendorService(std::chrono::milliseconds delay) : delay_(delay) {
  manyThreads(server_.raw());
  server_.on("GET", "/", [this](const httplib::Request&, httplib::Response& response) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++accountChecks_;
    }
    response.set_content("OK", "text/html");
  });
  server_.on("POST", "/", [this](const httplib::Request& request, httplib::Response& response) {
    inFlight_.enter();
    std::this_thread::sleep_for(delay_);
    const std::string mobile = request.body.rfind("no=", 0) == 0 ? request.body.substr(3) : "";
    int status = 200;
    bool known = true;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      lookedUp_.push_back(mobile);
      std::vector<int>& failures = failures_[mobile];
      if (!failures.empty()) {
        status = failures.front();
        failures.erase(failures.begin());
      }
      known = !withoutToken_.count(mobile);
    }
    response.status = status;
    if (status == 200) response.set_content(nlohmann::json{{"id", known ? tokenOf(mobile) : ""}}.dump(), "text/html");
    inFlight_.leave();
  });
  server_.start();
}

std::string BulkVendorService::baseUrl() const { return server_.url("/"); }

void BulkVendorService::setWithoutToken(std::set<std::string> numbers) {
  std::lock_guard<std::mutex> guard(mutex_);
  withoutToken_ = std::move(numbers);
}

void BulkVendorService::failLookups(const std::string& mobile, std::vector<int> statuses) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_[mobile] = std::move(statuses);
}

std::vector<std::string> BulkVendorService::lookedUp() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lookedUp_;
}

size_t BulkVendorService::accountChecks() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return accountChecks_;
}

BulkFcmService::BulkFcmService(const std::string& dir, Protocol protocol, std::chrono::milliseconds delay)
    : dir_(dir), protocol_(protocol), delay_(delay), caFile_(dir + "/bulk-fcm-cert.pem") {
  const std::string serverKey = dir + "/bulk-fcm-server-key.pem";
  writeSelfSignedCertificate(caFile_, serverKey);
  backend_ =
      protocol == Protocol::Http2 ? std::make_unique<TestServer>() : std::make_unique<TestServer>(caFile_, serverKey);
  manyThreads(backend_->raw());
  backend_->on("POST", "/token", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"access_token":"ya29.bulk-test","expires_in":3600,"token_type":"Bearer"})",
                         "application/json");
  });
  backend_->on("POST", FcmTestService::sendPath,
               [this](const httplib::Request& request, httplib::Response& response) { send(request, response); });
  backend_->start();
  port_ = backend_->port();
  if (protocol == Protocol::Http2) {
    port_ = freePort();
    const std::string backendAddress = "--backend=127.0.0.1," + std::to_string(backend_->port());
    // Ended with the test process, however that ends.
    proxy_ = std::make_unique<ChildProcess>(
        TORVIK_SETPRIV,
        std::vector<std::string>{"--pdeathsig", "TERM", TORVIK_NGHTTPX, "--conf=/dev/null",
                                 "--frontend=127.0.0.1," + std::to_string(port_), backendAddress, "--workers=1",
                                 "--no-ocsp", "--log-level=ERROR", "--accesslog-file=" + dir + "/nghttpx-access.log",
                                 "--accesslog-format=$remote_port $alpn $status $request", serverKey, caFile_});
    if (!eventually([this] { return accepts(port_); })) throw std::runtime_error("nghttpx never listened");
  }
  keyFile_ = makeServiceAccountKey(baseUrl() + "/token").keyFile;
}

BulkFcmService::~BulkFcmService() {
  if (proxy_) {
    proxy_->kill(SIGTERM);
    proxy_->wait();
  }
}

std::string BulkFcmService::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void BulkFcmService::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(mutex_);
  delay_ = delay;
}

void BulkFcmService::script(const std::string& token, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_[token] = std::move(replies);
}

void BulkFcmService::send(const httplib::Request& request, httplib::Response& response) {
  inFlight_.enter();
  Received got;
  got.arrived = std::chrono::steady_clock::now();
  got.document = request.body;
  const nlohmann::json document = nlohmann::json::parse(request.body, nullptr, false);
  if (!document.is_discarded() && document.contains("message")) {
    got.token = document["message"].value("token", "");
    const nlohmann::json sms = nlohmann::json::parse(document["message"]["data"].value("sms", "[]"), nullptr, false);
    if (sms.is_array() && !sms.empty()) got.messageId = sms[0].value("message_id", "");
  }
  // nghttpx names the protocol it received the request in ("2 nghttpx").
  const std::string via = request.get_header_value("Via");
  got.protocol = via.empty() ? "1.1" : via.substr(0, via.find(' '));
  Reply reply{200, ""};
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    delay = delay_;
    std::vector<Reply>& scripted = script_[got.token];
    if (!scripted.empty()) {
      reply = scripted.front();
      scripted.erase(scripted.begin());
    } else {
      reply.body = R"({"name":"projects/torvik-test/messages/)" + std::to_string(received_.size() + 1) + "\"}";
    }
    got.status = reply.status;
    received_.push_back(got);  // on arrival: a client may be gone before the answer
  }
  std::this_thread::sleep_for(delay);
  response.status = reply.status;
  response.set_content(reply.body, "application/json");
  if (!reply.retryAfter.empty()) response.set_header("Retry-After", reply.retryAfter);
  inFlight_.leave();
}

std::vector<BulkFcmService::Received> BulkFcmService::received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

std::set<std::string> BulkFcmService::sendConnections() const {
  std::set<std::string> ports;
  std::ifstream log(dir_ + "/nghttpx-access.log");
  std::string port, alpn, status, method, path;
  while (log >> port >> alpn >> status >> method >> path) {
    std::string rest;
    std::getline(log, rest);
    if (path.find("messages:send") != std::string::npos) ports.insert(port);
  }
  return ports;
}
