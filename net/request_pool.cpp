/*
 * Runs POSTs side by side on one libcurl multi handle. post builds a Transfer holding the request,
 * its completion, the easy handle and the buffers libcurl writes into, and files it in transfers_
 * under its easy handle. perform drives the multi handle, takes finished transfers out, and only
 * then runs their completions. Each Transfer sits behind a unique_ptr, so the URL, body, reply and
 * error buffer keep their addresses while libcurl uses them.
 */
#include "net/request_pool.h"

#include "net/curl_transfer.h"

struct RequestPool::Transfer {
  Request request;
  Completion done;
  CURL* curl = nullptr;
  curlTransfer::Headers headers;
  curlTransfer::Silence silence;
  std::string reply;
  char error[CURL_ERROR_SIZE] = "";

  ~Transfer() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

CURLM* multiOf(void* multi) { return static_cast<CURLM*>(multi); }

}  // namespace

RequestPool::RequestPool() {
  curlTransfer::initOnce();
  CURLM* multi = curl_multi_init();
  if (!multi) throw NetError(NetError::Cause::Transport, "cannot create a set of HTTP transfers");
  // Multiplexing lets HTTP/2 transfers to one host share a connection as streams.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  multi_ = multi;
}

RequestPool::~RequestPool() {
  abandon();
  curl_multi_cleanup(multiOf(multi_));
}

void RequestPool::post(Request request, Completion done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  // r refers to the Transfer's own copy of the request rather than the moved-from argument, so the
  // URL and body handed to libcurl below stay valid until the Transfer is destroyed.
  const Request& r = transfer->request;
  transfer->curl = curlTransfer::newHandle(*r.settings);
  CURL* curl = transfer->curl;
  transfer->headers = curlTransfer::requestHeaders(*r.settings, r.headers, true);
  curlTransfer::watch(curl, *r.settings, transfer->silence);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A request waits for a connection being made to say whether it takes
  // streams, rather than opening one of its own beside it.
  if (r.url.rfind("https:", 0) == 0) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer->headers.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer->reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer->error);
  // If the add fails, the Transfer is still local and is destroyed as the exception leaves, which
  // frees its easy handle; the completion never runs.
  if (curl_multi_add_handle(multiOf(multi_), curl) != CURLM_OK)
    throw NetError(NetError::Cause::Transport, "cannot start an HTTP transfer");
  transfers_.emplace(curl, std::move(transfer));
}

void RequestPool::perform(std::chrono::milliseconds wait) {
  if (transfers_.empty()) return;
  CURLM* multi = multiOf(multi_);
  int running = 0;
  // The first perform starts new transfers, poll sleeps until socket activity, a wake or the end
  // of wait, and the second perform handles what the poll found.
  curl_multi_perform(multi, &running);
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  curl_multi_perform(multi, &running);
  // Finished transfers leave the map and the multi handle before any completion runs, so a
  // completion that calls post changes a map that is no longer being walked.
  std::vector<std::pair<std::unique_ptr<Transfer>, CURLcode>> ended;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto found = transfers_.find(message->easy_handle);
    if (found == transfers_.end()) continue;
    curl_multi_remove_handle(multi, message->easy_handle);
    ended.emplace_back(std::move(found->second), message->data.result);
    transfers_.erase(found);
  }
  // Completions may start new requests: they run once the pool is in order.
  for (auto& [transfer, rc] : ended) {
    // NUM_CONNECTS is the number of connections this transfer had to open, so a request that
    // reused a connection adds nothing.
    long opened = 0, version = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_NUM_CONNECTS, &opened);
    curl_easy_getinfo(transfer->curl, CURLINFO_HTTP_VERSION, &version);
    connections_ += opened;
    if (rc == CURLE_OK && version == CURL_HTTP_VERSION_2_0) ++http2_;
    try {
      curlTransfer::checkOutcome(transfer->curl, rc, transfer->error, transfer->request.url, transfer->silence,
                                 transfer->reply);
    } catch (const NetError& failure) {
      // The failure pointer is valid only during the call, because it refers to the caught
      // exception.
      transfer->done({}, &failure);
      continue;
    }
    transfer->done(std::move(transfer->reply), nullptr);
  }
}

void RequestPool::wake() { curl_multi_wakeup(multiOf(multi_)); }

void RequestPool::abandon() {
  // Each handle leaves the multi handle before clear destroys its Transfer, whose destructor frees
  // the easy handle.
  for (auto& [curl, transfer] : transfers_) curl_multi_remove_handle(multiOf(multi_), transfer->curl);
  transfers_.clear();
}
