#include "net/curl_transfer.h"

#include <strings.h>

#include <mutex>

namespace curlTransfer {

namespace {

size_t appendReply(char* data, size_t size, size_t count, void* reply) {
  static_cast<std::string*>(reply)->append(data, size * count);
  return size * count;
}

// libcurl's progress callback: ends the transfer once nothing has moved for
// longer than the limit. (curl's own low-speed limit averages over seconds of
// the transfer, so the upload of a body holds it off for seconds more.)
int endSilence(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* silence = static_cast<Silence*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (received + sent != silence->moved) {
    silence->moved = received + sent;
    silence->since = now;
    return 0;
  }
  silence->broken = now - silence->since > silence->limit;
  return silence->broken ? 1 : 0;
}

NetError::Cause causeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return NetError::Cause::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return NetError::Cause::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return NetError::Cause::Certificate;
    default:
      return NetError::Cause::Transport;
  }
}

// The address without its query, which may carry what the operator typed: the
// messages of errors go to the log.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::string replyHeader(CURL* curl, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return header->value;
}

bool sameHeaderName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw NetError(NetError::Cause::Transport, "cannot initialise libcurl");
  });
}

CURL* newHandle(const HttpSettings& settings) {
  initOnce();
  CURL* curl = curl_easy_init();
  if (!curl) throw NetError(NetError::Cause::Transport, "cannot create an HTTP connection handle");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");       // never a proxy, not even one named in the environment
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendReply);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.userName.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings.userName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
  }
  if (settings.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 15L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirected POST goes on as a POST with its whole body, so that a
    // message is never silently turned into a GET without it.
    curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  if (settings.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
  return curl;
}

Headers requestHeaders(const HttpSettings& settings, const std::vector<std::pair<std::string, std::string>>& headers,
                       bool plainBody) {
  Headers list;
  auto add = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) throw NetError(NetError::Cause::Transport, "out of memory building request headers");
    static_cast<void>(list.release());  // longer is the same list, grown
    list.reset(longer);
  };
  add("Accept: " + settings.accept);
  add("Expect:");  // the body goes at once, without waiting for "100 Continue"
  std::string contentType = settings.contentType;
  for (const auto& [name, value] : headers) {
    if (sameHeaderName(name, "Content-Type"))
      contentType = value;
    else
      add(name + ": " + value);
  }
  if (plainBody) add("Content-Type: " + contentType);
  return list;
}

void watch(CURL* curl, const HttpSettings& settings, Silence& silence) {
  silence = Silence{std::chrono::milliseconds(settings.readTimeoutMs)};
  if (settings.readTimeoutMs <= 0) return;
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, endSilence);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &silence);
}

void checkOutcome(CURL* curl, CURLcode rc, const char* error, const std::string& url, const Silence& silence,
                  std::string& reply) {
  if (silence.broken)
    throw NetError(NetError::Cause::Timeout, "Request to " + withoutQuery(url) + " failed: nothing received for " +
                                                 std::to_string(silence.limit.count()) + " ms");
  if (rc != CURLE_OK) {
    std::string message = "Request to " + withoutQuery(url) + " failed: " + curl_easy_strerror(rc);
    if (error && error[0]) message += std::string(" (") + error + ")";
    throw NetError(causeOf(rc), message);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400)
    throw HttpStatusError("Request to " + withoutQuery(url) + " failed: HTTP status " + std::to_string(status), status,
                          std::move(reply), replyHeader(curl, "Retry-After"));
}

}  // namespace curlTransfer
