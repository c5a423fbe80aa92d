// The one exception the network layer throws: a failed request (no connection,
// time-out, TLS failure, an HTTP error status, an authentication refusal), an
// unreadable file to upload, or a reply that cannot be parsed. Its message is
// the technical account (in English, the address without its query); what the
// operator is told is made from its cause by failure.h.
#pragma once

#include <stdexcept>
#include <string>

class NetError : public std::runtime_error {
 public:
  // What failed: it decides what the operator is told and whether another
  // attempt can help.
  enum class Cause {
    Connect,      // the host name does not resolve, or nobody answers at the address
    Timeout,      // no connection or no reply within the time allowed
    Certificate,  // the server's certificate is not trusted
    Transport,    // the connection broke off or its protocol failed otherwise
    Status,       // the service replied with an error status (HttpStatusError)
    Reply,        // a reply that cannot be read
    File,         // a local file to upload cannot be read
  };

  NetError(Cause cause, const std::string& message) : std::runtime_error(message), cause_(cause) {}

  Cause cause() const { return cause_; }

 private:
  Cause cause_;
};

// A reply with an error status (400 and above): callers that tell a refusal
// from a passing failure read its status, and show its body. retryAfter is the
// reply's Retry-After header as sent, empty when it had none.
class HttpStatusError : public NetError {
 public:
  HttpStatusError(const std::string& message, long status, std::string body, std::string retryAfter = {})
      : NetError(Cause::Status, message), status_(status), body_(std::move(body)), retryAfter_(std::move(retryAfter)) {}

  long status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& retryAfter() const { return retryAfter_; }

 private:
  long status_;
  std::string body_;
  std::string retryAfter_;
};
