// One message to many phones: for each recipient the token lookup of the
// vendor service (vendor_service.h), then the send through FCM's HTTP v1 API
// (fcm_sender.h), with the same requests and the same document as for one
// phone, many of them in flight at once (request_pool.h): up to
// BulkLimits::lookups lookups and BulkLimits::sends sends, the sends as
// streams of one HTTP/2 connection where the service offers it.
//
// What becomes of each recipient is the journal's to keep (BulkJournal): the
// delivery tells it which recipients are about to be sent, before any request
// for them goes out, and each token and answer as it comes. New sends start
// in batches of a quarter of the sends' bound at least (fewer only when no
// more tokens are coming), so that the journal records many recipients at a
// time: each record is a commit of the database, two flushes of its file.
//
// Attempts follow retry_policy.h, each request scheduled after its wait while
// the others go on: a lookup after any failure that can pass; a send after a
// refusal that says the service could not take it now (429, 5xx) or a
// connection that was never made. A send whose request may have reached the
// service (a reply that never came, a connection broken off) is not sent
// again: it is answered Unknown, so that no phone gets the message twice. A
// 401 from the send renews the access token once and sends again at once; a
// 404 or UNREGISTERED is answered Unregistered; a number for which the vendor
// service knows no token is answered NoToken.
//
// A refusal of the program's credentials (the vendor password, the key, its
// permissions) or a certificate that is not trusted fails every request
// alike: the delivery halts, starting nothing more, and tells why; a lookup
// so refused leaves its recipient as it was.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/failure.h"
#include "net/fcm_sender.h"
#include "net/push_sender.h"
#include "net/request_pool.h"
#include "net/retry_policy.h"
#include "net/vendor_service.h"

struct BulkRecipient {
  std::uint32_t key;   // the journal's name for it
  std::string mobile;  // the ten digits
  std::string token;   // empty until looked up
};

struct BulkAnswer {
  enum Result { Sent, NoToken, Unregistered, Failed, Unknown };
  Result result;
  std::string name{};                // Sent: the service's name of the message
  std::optional<Failure> failure{};  // otherwise: why
};

class BulkJournal {
 public:
  virtual ~BulkJournal() = default;
  // The recipients, tokens found, are about to be sent. Before it returns,
  // the journal has durably recorded each as being sent, with the message it
  // stores for it; it returns that message's id (the document's message_id)
  // for each, in order.
  virtual std::vector<std::uint32_t> sending(const std::vector<const BulkRecipient*>& recipients) = 0;
  // The lookup found the recipient's token; it is to be sent.
  virtual void tokenFound(std::uint32_t key, const std::string& token) = 0;
  // The last word on a recipient.
  virtual void answered(std::uint32_t key, BulkAnswer answer) = 0;
  // The delivery has nothing to do for a moment (at least every few
  // milliseconds while it runs, and before it returns).
  virtual void idle() = 0;
};

struct BulkLimits {
  int lookups = 64;  // token lookups in flight at once
  int sends = 64;    // sends in flight at once
  RetryLimits retry{};
};

struct BulkServices {
  VendorConfig vendor;
  FcmConfig fcm;  // a service-account key is needed
  GcmClock clock = [] { return std::time(nullptr); };
  BulkLimits limits{};
};

class BulkDelivery {
 public:
  // The common texts of the message (its token aside), in the code page.
  // Throws ServiceAccountError for a key that is not a service-account key.
  BulkDelivery(const BulkServices& services, GcmMessage message);
  ~BulkDelivery();

  struct End {
    bool cancelled = false;
    std::optional<Failure> halted{};  // why the delivery halted, when it did
  };
  // Delivers to every recipient, telling the journal, until each is
  // answered, the delivery halts or it is cancelled.
  End run(std::vector<BulkRecipient> recipients, BulkJournal& journal);

  // Ends a run at once, from any thread: requests in flight are abandoned,
  // the sends among them answered Unknown, the lookups left as they were.
  void cancel();

  // Connections the run's requests opened, and sends answered over HTTP/2.
  long connectionsOpened() const { return pool_.connectionsOpened(); }
  long answeredOverHttp2() const { return pool_.answeredOverHttp2(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Attempts {
    int made = 0;
    std::chrono::milliseconds waited{0};
  };
  struct Send {
    const BulkRecipient* recipient;
    std::string document;
    Attempts attempts{};
    bool tokenRenewed = false;
  };

  void lookUp(BulkRecipient* recipient, Attempts attempts);
  void lookedUp(BulkRecipient* recipient, Attempts attempts, const std::string& reply, const NetError* failure);
  // Posts the sends waiting to go again, then new ones as far as the bound
  // allows, with the access token (signing in first where needed).
  void startSends();
  bool haveAccessToken();
  void post(Send send);
  void sent(Send send, const std::string& reply, const NetError* failure);
  // The wait before the next attempt after `failure`, counted into attempts;
  // none when no attempt is to follow.
  std::optional<std::chrono::milliseconds> nextAttempt(const NetError& failure, Attempts& attempts);
  void halt(const Failure& failure);
  void answer(const BulkRecipient* recipient, BulkAnswer answer);

  BulkServices services_;
  GcmMessage message_;
  FcmSignIn signIn_;
  std::string sendUrl_;
  HttpSettings vendorSettings_;
  HttpSettings fcmSettings_;
  RetryPolicy retry_;
  RequestPool pool_;
  std::atomic<bool> cancelled_{false};

  // The state of a run.
  BulkJournal* journal_ = nullptr;
  std::vector<BulkRecipient*> toLookUp_;  // taken from the back
  std::deque<BulkRecipient*> toSend_;
  std::deque<Send> toSendAgain_;
  std::map<std::uint32_t, const BulkRecipient*> sending_;  // in flight or waiting to go again
  int lookupsInFlight_ = 0;
  int laterLookups_ = 0;                                           // lookups waiting to be tried again
  std::multimap<Clock::time_point, std::function<void()>> later_;  // retries, by when they are due
  std::string accessToken_;
  Attempts signInAttempts_;
  Clock::time_point signInDue_{};
  std::optional<Failure> halted_;
};
