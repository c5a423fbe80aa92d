/*
 * Runs every request through one libcurl easy handle, created in the constructor and cleaned up in
 * the destructor. get, post and postMultipart each set the body options, then call perform.
 * perform builds the headers, arms the read time-out, runs the transfer and lets checkOutcome turn
 * the result into a reply or a NetError.
 */
#include "net/http_client.h"

#include <strings.h>

#include <memory>

#include "net/curl_transfer.h"

namespace {

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// The handle is kept as void* in the header; this casts it back.
CURL* handle(void* curl) { return static_cast<CURL*>(curl); }

}  // namespace

// settings_ is declared before curl_, so newHandle sees the moved settings.
HttpClient::HttpClient(HttpSettings settings)
    : settings_(std::move(settings)), curl_(curlTransfer::newHandle(settings_)) {}

HttpClient::~HttpClient() { curl_easy_cleanup(handle(curl_)); }

// A linear, case-insensitive search, so repeated calls replace the value rather than adding a
// second header.
void HttpClient::setHeader(const std::string& name, const std::string& value) {
  for (auto& header : headers_) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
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
  // libcurl does not copy POSTFIELDS: body must stay alive until perform returns, which it does
  // here.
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
  // Declared after mime, so it is destroyed first and detaches the MIME body before curl_mime_free
  // runs.
  struct Detach {
    CURL* curl;
    ~Detach() { curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr); }
  } detach{curl};
  return perform(url, Body::Multipart);
}

std::string HttpClient::perform(const std::string& url, Body body) {
  CURL* curl = handle(curl_);
  // The header list lives only for this call; Plain alone gets the content-type header.
  curlTransfer::Headers headers = curlTransfer::requestHeaders(settings_, headers_, body == Body::Plain);
  std::string reply;
  char error[CURL_ERROR_SIZE] = "";
  // silence must outlive the transfer, as watch requires; it lives on this stack frame until
  // checkOutcome has read it.
  curlTransfer::Silence silence;
  curlTransfer::watch(curl, settings_, silence);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  // Detached before headers and error go out of scope, so the handle keeps no pointer into freed
  // memory.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curlTransfer::checkOutcome(curl, rc, error, url, silence, reply);
  return reply;
}
