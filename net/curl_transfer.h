// What every transfer of the network layer shares, whether it runs alone
// (http_client.h) or beside others (request_pool.h): the handle's settings
// from an HttpSettings profile, the request headers, the read time-out, and
// the reading of the outcome as a reply or a NetError.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace curlTransfer {

// libcurl set up once for the process; throws NetError when it cannot be.
void initOnce();

// A new handle with the profile's settings: protocols, TLS 1.2 or later with
// the certificate and host name verified, no proxy, cookies kept, the
// profile's authentication, redirects and time-outs. The read time-out needs
// the handle's Silence (watch below).
CURL* newHandle(const HttpSettings& settings);

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

// "Accept", "Expect:" (the body goes at once), the extra headers, and the
// content type of a plain body (a "Content-Type" among headers, else the
// profile's).
Headers requestHeaders(const HttpSettings& settings, const std::vector<std::pair<std::string, std::string>>& headers,
                       bool plainBody);

// The read time-out of one transfer: the bytes moved so far and when they last moved.
struct Silence {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool broken = false;
};

// Makes the handle end its transfer once nothing has moved for the profile's
// read time-out; silence must live as long as the transfer.
void watch(CURL* curl, const HttpSettings& settings, Silence& silence);

// The outcome of a finished transfer of url: returns normally for a reply
// with a status below 400; throws NetError for a failure, with its cause, and
// HttpStatusError (taking the reply) for an error status.
void checkOutcome(CURL* curl, CURLcode rc, const char* error, const std::string& url, const Silence& silence,
                  std::string& reply);

}  // namespace curlTransfer
