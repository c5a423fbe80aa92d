// Local stand-ins for the services of a delivery to many phones, each
// answering after a delay, as services across the internet do: the vendor
// service (plain HTTP/1.1) and FCM's token and send endpoints, over HTTPS with
// HTTP/2 (nghttpx, Debian's HTTP/2 proxy, in front of a local backend) or with
// HTTP/1.1 only. Both count the requests they hold at once and keep a log of
// every request, so that a test can compare it with the database.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/net/test_server.h"

class ChildProcess;

// How many requests a server holds at once: now and at most.
class InFlight {
 public:
  void enter();
  void leave();
  int most() const;

 private:
  mutable std::mutex mutex_;
  int now_ = 0;
  int most_ = 0;
};

class BulkVendorService {
 public:
  explicit BulkVendorService(std::chrono::milliseconds delay);

  // "http://127.0.0.1:<port>/"
  std::string baseUrl() const;

  // The token of a number: "tok-<number>", none for the numbers given here.
  static std::string tokenOf(const std::string& mobile) { return "tok-" + mobile; }
  void setWithoutToken(std::set<std::string> numbers);
  // The statuses of the next lookups of a number, before it is answered.
  void failLookups(const std::string& mobile, std::vector<int> statuses);

  int mostInFlight() const { return inFlight_.most(); }
  // The numbers looked up, in order, each time it was.
  std::vector<std::string> lookedUp() const;
  size_t accountChecks() const;

 private:
  std::chrono::milliseconds delay_;
  TestServer server_;
  InFlight inFlight_;
  mutable std::mutex mutex_;
  std::set<std::string> withoutToken_;
  std::map<std::string, std::vector<int>> failures_;
  std::vector<std::string> lookedUp_;
  size_t accountChecks_ = 0;
};

class BulkFcmService {
 public:
  enum class Protocol { Http2, Http11 };

  // Writes the certificate into dir and starts the service.
  BulkFcmService(const std::string& dir, Protocol protocol, std::chrono::milliseconds delay);
  ~BulkFcmService();

  const std::string& keyFileText() const { return keyFile_; }
  const std::string& caFile() const { return caFile_; }
  std::string baseUrl() const;

  struct Reply {
    int status;
    std::string body;
    std::string retryAfter{};
  };
  // How long the sends are held from now on.
  void setDelay(std::chrono::milliseconds delay);
  // The replies to the next sends to a token, in order; then success.
  void script(const std::string& token, std::vector<Reply> replies);

  // A send as the backend received it.
  struct Received {
    std::string token;
    std::string messageId;  // the document's message_id
    std::string document;
    int status;            // what it was answered with
    std::string protocol;  // as the frontend received it: "2" (HTTP/2) or "1.1"
    std::chrono::steady_clock::time_point arrived;
  };
  std::vector<Received> received() const;
  int mostInFlight() const { return inFlight_.most(); }
  // The TCP connections that reached the frontend with sends: their client
  // ports (the frontend's log; HTTP/2 only).
  std::set<std::string> sendConnections() const;

 private:
  void send(const httplib::Request& request, httplib::Response& response);

  std::string dir_;
  Protocol protocol_;
  std::chrono::milliseconds delay_;
  std::string caFile_;
  std::unique_ptr<TestServer> backend_;
  std::unique_ptr<ChildProcess> proxy_;  // nghttpx, for HTTP/2
  int port_ = 0;                         // where clients connect
  std::string keyFile_;
  InFlight inFlight_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> script_;
  std::vector<Received> received_;
};
