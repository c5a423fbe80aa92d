// The one exception the network layer throws: a failed request (no connection,
// time-out, TLS failure, an HTTP error status, an authentication refusal), an
// unreadable file to upload, or a reply that cannot be parsed. Its message is
// meant for the operator's error box.
#pragma once

#include <stdexcept>
#include <string>

class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply with an error status (400 and above): callers that tell a refusal
// from a passing failure read its status, and show its body.
class HttpStatusError : public NetError {
 public:
  HttpStatusError(const std::string& message, long status, std::string body)
      : NetError(message), status_(status), body_(std::move(body)) {}

  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_;
  std::string body_;
};
