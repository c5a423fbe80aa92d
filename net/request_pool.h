// Many requests in flight at once, over libcurl's multi interface: each
// request is a POST under an HttpSettings profile, and its completion runs on
// the thread that moves the pool on (perform), never on another. HTTPS
// requests ask for HTTP/2 and, where the server agrees (ALPN), share one
// connection as streams of it, each new request waiting for a connection in
// the making rather than opening another; plain HTTP and servers without
// HTTP/2 take HTTP/1.1 with a connection for each request in flight, kept for
// the next ones. The pool sets no bound of its own: its caller decides how
// many requests it keeps in flight.
//
// A request fails as HttpClient's do (http_client.h): NetError with its
// cause, HttpStatusError with the reply and its Retry-After header.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"

class RequestPool {
 public:
  struct Request {
    const HttpSettings* settings;  // outlives the request
    std::string url;
    std::string body;  // posted with the profile's content type unless a header names one
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  // The reply of a request that succeeded, or its failure (reply empty).
  using Completion = std::function<void(std::string reply, const NetError* failure)>;

  RequestPool();
  // Abandons the requests in flight.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Starts the request; its completion runs in a later perform.
  void post(Request request, Completion done);
  size_t inFlight() const { return transfers_.size(); }

  // Moves every transfer on, waiting up to `wait` for one of them to have
  // something to do (or for wake), and runs the completion of each that
  // ended, in the order they ended. Returns at once when none is in flight.
  void perform(std::chrono::milliseconds wait);
  // Ends a perform that is waiting; may be called from any thread.
  void wake();
  // Ends every transfer in flight without running its completion: what was
  // sent is sent, and no reply will be read.
  void abandon();

  // Connections opened so far, and requests answered over HTTP/2.
  long connectionsOpened() const { return connections_; }
  long answeredOverHttp2() const { return http2_; }

 private:
  struct Transfer;

  void* multi_;                                           // CURLM*, kept out of this header
  std::map<void*, std::unique_ptr<Transfer>> transfers_;  // by easy handle
  long connections_ = 0;
  long http2_ = 0;
};
