// What went wrong with a request, told so that the operator can act on it: a
// Traditional Chinese text that names the cause and what to do, and the
// technical detail, for the details part of the error box and for the log.
// A request to one phone or to many, each failure is told the same way.
#pragma once

#include <string>
#include <string_view>

#include "net/net_error.h"

// The services the program talks to.
enum class Service {
  Vendor,  // the account check and the token lookup
  Photo,   // the local photo service
  SignIn,  // Google's token endpoint, which takes the service-account key
  Fcm,     // FCM's HTTP v1 send endpoint
  Gcm,     // the legacy GCM send endpoint
};

enum class FailureKind {
  WrongCredentials,    // a password or key was refused: the settings (F9) need checking
  CannotConnect,       // the address does not resolve, nobody answers there, or the connection broke
  TimedOut,            // no reply within the time allowed
  CertificateRefused,  // the server's certificate is not trusted; nothing was sent
  Refused,             // the service refused the request, for the reason it gave
  Unavailable,         // the service is overloaded or failing (429, 5xx)
  BadReply,            // a reply the program cannot read
  FileUnreadable,      // a local file to upload cannot be read
};

struct Failure {
  FailureKind kind;
  std::string text;    // UTF-8: the cause, then on its own line what to do
  std::string detail;  // the error's message and the service's reply, for the details and the log
};

// The failure of a request to service.
Failure describeFailure(Service service, const NetError& error);

// A short English name of the kind, for the log.
const char* failureKindName(FailureKind kind);

// The error that a Google service's reply body carries: FCM's
// {"error":{"status":..,"message":..,"details":[{"errorCode":..}]}} gives its
// errorCode where it has one ("UNREGISTERED"), else its status
// ("INVALID_ARGUMENT"); the token endpoint's {"error":"invalid_grant",
// "error_description":..} gives "invalid_grant". Empty for a body without one.
struct ServiceError {
  std::string status;
  std::string message;
};
ServiceError serviceError(std::string_view body);
