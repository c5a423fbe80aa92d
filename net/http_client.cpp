#include "net/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw NetError(NetError::Cause::Transport, "cannot initialise libcurl");
  });
}

size_t appendReply(char* data, size_t size, size_t count, void* reply) {
  static_cast<std::string*>(reply)->append(data, size * count);
  return size * count;
}

bool sameHeaderName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

CURL* handle(void* curl) { return static_cast<CURL*>(curl); }

// The read time-out of one transfer: the bytes moved so far and when they last moved.
struct Silence {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool broken = false;
};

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

}  // namespace

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)), curl_(nullptr) {
  initCurlOnce();
  CURL* curl = curl_easy_init();
  if (!curl) throw NetError(NetError::Cause::Transport, "cannot create an HTTP connection handle");
  curl_ = curl;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy, not even one named in the environment
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendReply);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
  if (!settings_.userName.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.userName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  if (settings_.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 15L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirected POST goes on as a POST with its whole body, so that a
    // message is never silently turned into a GET without it.
    curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  if (settings_.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings_.connectTimeoutMs);
  if (settings_.readTimeoutMs > 0) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, endSilence);
  }
}

HttpClient::~HttpClient() { curl_easy_cleanup(handle(curl_)); }

void HttpClient::setHeader(const std::string& name, const std::string& value) {
  for (auto& header : headers_) {
    if (sameHeaderName(header.first, name)) {
      header.second = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

std::string HttpClient::get(const std::string& url) {
  curl_easy_setopt(handle(curl_), CURLOPT_HTTPGET, 1L);
  return perform(url, Body::None);
}

std::string HttpClient::post(const std::string& url, const std::string& body) {
  curl_easy_setopt(handle(curl_), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle(curl_), CURLOPT_POSTFIELDS, body.data());
  return perform(url, Body::Plain);
}

std::string HttpClient::postMultipart(const std::string& url, const std::vector<MultipartPart>& parts) {
  CURL* curl = handle(curl_);
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(curl));
  if (!mime) throw NetError(NetError::Cause::Transport, "cannot build a multipart body");
  for (const MultipartPart& part : parts) {
    curl_mimepart* field = curl_mime_addpart(mime.get());
    curl_mime_name(field, part.name.c_str());
    curl_mime_data(field, part.data.data(), part.data.size());
    if (!part.fileName.empty()) curl_mime_filename(field, part.fileName.c_str());
    if (!part.contentType.empty()) curl_mime_type(field, part.contentType.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
  struct Detach {
    CURL* curl;
    ~Detach() { curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr); }
  } detach{curl};
  return perform(url, Body::Multipart);
}

std::string HttpClient::perform(const std::string& url, Body body) {
  CURL* curl = handle(curl_);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (!longer) throw NetError(NetError::Cause::Transport, "out of memory building request headers");
    static_cast<void>(headers.release());  // longer is the same list, grown
    headers.reset(longer);
  };
  addHeader("Accept: " + settings_.accept);
  addHeader("Expect:");  // the body goes at once, without waiting for "100 Continue"
  std::string contentType = settings_.contentType;
  for (const auto& [name, value] : headers_) {
    if (sameHeaderName(name, "Content-Type"))
      contentType = value;
    else
      addHeader(name + ": " + value);
  }
  if (body == Body::Plain) addHeader("Content-Type: " + contentType);

  std::string reply;
  char error[CURL_ERROR_SIZE] = "";
  Silence silence{std::chrono::milliseconds(settings_.readTimeoutMs)};
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &silence);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (silence.broken)
    throw NetError(NetError::Cause::Timeout, "Request to " + withoutQuery(url) + " failed: nothing received for " +
                                                 std::to_string(settings_.readTimeoutMs) + " ms");
  if (rc != CURLE_OK) {
    std::string message = "Request to " + withoutQuery(url) + " failed: " + curl_easy_strerror(rc);
    if (error[0]) message += std::string(" (") + error + ")";
    throw NetError(causeOf(rc), message);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400)
    throw HttpStatusError("Request to " + withoutQuery(url) + " failed: HTTP status " + std::to_string(status), status,
                          std::move(reply), replyHeader(curl, "Retry-After"));
  return reply;
}
