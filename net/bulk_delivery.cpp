/*
 * Runs a bulk delivery as one loop on the calling thread. run queues recipients without a token
 * for lookup and the rest for sending, then each round fires due retries from later_, starts
 * lookups up to their bound, starts sends, and waits on the request pool or sleeps. The pool's
 * callbacks (lookedUp, sent) move a recipient on: into toSend_, toSendAgain_ or later_, or to its
 * last word through answer. answer clears the recipient from sending_ and tells the journal. halt
 * keeps the first failure that strikes every request, and from then on no new lookup or send
 * starts.
 */
#include "net/bulk_delivery.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

// How long the delivery waits at most before it looks at its retries, its
// journal and a cancel again.
constexpr std::chrono::milliseconds tick(20);

// A failure that strikes every request alike: the delivery halts on it.
bool failsEveryRequest(const Failure& failure) {
  // Only these kinds halt; any other failure ends or retries just its own request.
  return failure.kind == FailureKind::WrongCredentials || failure.kind == FailureKind::CertificateRefused;
}

// Of kind Refused, which failsEveryRequest passes over, so the delivery goes on with the other
// recipients.
Failure noToken(const std::string& mobile) {
  return {FailureKind::Refused,
          "廠商服務沒有手機號碼 " + mobile +
              " 的 gcm_token：手機還沒有在應用程式登記這個號碼。\n"
              "請在手機的應用程式登記手機號碼，再傳送一次。",
          "The token lookup's reply holds no \"id\" for " + mobile};
}

Failure cancelledInFlight() {
  return {FailureKind::CannotConnect,
          "傳送已取消，訊息已經送出，但還沒有收到 FCM 的回覆：不知道手機是否收到。\n"
          "請確認手機是否收到，再決定重送或放棄。",
          "Cancelled with the request in flight"};
}

// The service's name of the message that its reply gives; empty when none.
std::string messageName(const std::string& reply) {
  // Parsing without exceptions, an unreadable or non-object reply gives an empty name instead of
  // failing an answer that was Sent.
  const nlohmann::json document = nlohmann::json::parse(reply, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return {};
  auto name = document.find("name");
  return name != document.end() && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

// sendUrl_ reads signIn_.account(), which works because signIn_ is declared, and so built, before
// sendUrl_.
BulkDelivery::BulkDelivery(const BulkServices& services, GcmMessage message)
    : services_(services),
      message_(std::move(message)),
      signIn_(services.fcm, services.clock),
      sendUrl_(fcmSendUrl(services.fcm, signIn_.account())),
      vendorSettings_(vendorHttpSettings(services.vendor.password)),
      fcmSettings_(fcmHttpSettings(services.fcm)),
      retry_(services.limits.retry) {}

BulkDelivery::~BulkDelivery() = default;

void BulkDelivery::cancel() {
  // The flag is atomic because another thread sets it; waking the pool makes a perform in progress
  // return so the loop sees the flag.
  cancelled_ = true;
  pool_.wake();
}

BulkDelivery::End BulkDelivery::run(std::vector<BulkRecipient> recipients, BulkJournal& journal) {
  journal_ = &journal;
  // Pushed in reverse so that popping from the back starts lookups in the recipients' own order.
  for (auto r = recipients.rbegin(); r != recipients.rend(); ++r) {
    if (r->token.empty()) toLookUp_.push_back(&*r);
  }
  // The queues hold pointers into `recipients`, which is never resized and outlives the loop.
  for (BulkRecipient& r : recipients) {
    if (!r.token.empty()) toSend_.push_back(&r);
  }
  const BulkLimits& limits = services_.limits;
  while (!cancelled_) {
    // Each retry is erased before it runs, since running it may add to later_.
    while (!later_.empty() && later_.begin()->first <= Clock::now()) {
      auto again = std::move(later_.begin()->second);
      later_.erase(later_.begin());
      again();
    }
    while (!halted_ && lookupsInFlight_ < limits.lookups && !toLookUp_.empty()) {
      BulkRecipient* next = toLookUp_.back();
      toLookUp_.pop_back();
      lookUp(next, {});
    }
    startSends();
    const bool waitingToStart = !halted_ && (!toLookUp_.empty() || !toSend_.empty());
    // Ends once nothing is in flight, due later, waiting to go again, or waiting to start; after a
    // halt the waiting queues no longer count.
    if (pool_.inFlight() == 0 && later_.empty() && toSendAgain_.empty() && !waitingToStart) break;
    auto wait = tick;
    // The wait ends at the next retry, rounded up and kept within 0..tick: a retry due in 7.3 ms
    // gives 8 ms.
    if (!later_.empty())
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(later_.begin()->first - Clock::now()),
                        std::chrono::milliseconds(0), tick);
    if (pool_.inFlight() > 0)
      pool_.perform(wait);
    else
      std::this_thread::sleep_for(wait);
    journal.idle();
  }
  if (cancelled_) {
    // answer erases each entry from sending_, so this loop ends; lookups abandoned are not
    // answered.
    pool_.abandon();
    while (!sending_.empty()) answer(sending_.begin()->second, {BulkAnswer::Unknown, {}, cancelledInFlight()});
  }
  journal.idle();
  return {cancelled_, halted_};
}

void BulkDelivery::lookUp(BulkRecipient* recipient, Attempts attempts) {
  const TokenLookup lookup = tokenLookup(services_.vendor, recipient->mobile);
  ++lookupsInFlight_;
  pool_.post({&vendorSettings_, lookup.url, lookup.body},
             [this, recipient, attempts](std::string reply, const NetError* failure) {
               // Decremented before lookedUp, so a retry it schedules is counted only in
               // laterLookups_.
               --lookupsInFlight_;
               lookedUp(recipient, attempts, reply, failure);
             });
}

void BulkDelivery::lookedUp(BulkRecipient* recipient, Attempts attempts, const std::string& reply,
                            const NetError* failure) {
  if (!failure) {
    try {
      // tokenInReply throws NetError for a reply it cannot read; an empty token means the service
      // knows none.
      recipient->token = tokenInReply(reply);
    } catch (const NetError& unreadable) {
      answer(recipient, {BulkAnswer::Failed, {}, describeFailure(Service::Vendor, unreadable)});
      return;
    }
    if (recipient->token.empty()) {
      answer(recipient, {BulkAnswer::NoToken, {}, noToken(recipient->mobile)});
    } else {
      journal_->tokenFound(recipient->key, recipient->token);
      toSend_.push_back(recipient);
    }
    return;
  }
  const Failure told = describeFailure(Service::Vendor, *failure);
  if (failsEveryRequest(told)) {
    halt(told);  // the recipient is left as it was
    return;
  }
  if (const auto delay = nextAttempt(*failure, attempts)) {
    // Counted so that startSends knows tokens are still coming and keeps waiting for a fuller
    // batch.
    ++laterLookups_;
    later_.emplace(Clock::now() + *delay, [this, recipient, attempts] {
      --laterLookups_;
      // A halt in the meantime drops the retry and leaves the recipient unanswered.
      if (!halted_) lookUp(recipient, attempts);
    });
    return;
  }
  answer(recipient, {BulkAnswer::Failed, {}, told});
}

bool BulkDelivery::haveAccessToken() {
  // Until signInDue_ no sign-in is tried, and no send goes.
  if (Clock::now() < signInDue_) return false;
  try {
    accessToken_ = signIn_.token();
    signInAttempts_ = {};
    return true;
  } catch (const NetError& failure) {
    accessToken_.clear();
    if (const auto delay = nextAttempt(failure, signInAttempts_)) {
      signInDue_ = Clock::now() + *delay;
    } else {
      // No send can go now: those waiting to go again end with the reason.
      halt(describeFailure(Service::SignIn, failure));
      // Each send waiting to go again is answered with the first halting failure, held in halted_.
      for (; !toSendAgain_.empty(); toSendAgain_.pop_front())
        answer(toSendAgain_.front().recipient, {BulkAnswer::Failed, {}, *halted_});
    }
    return false;
  }
}

void BulkDelivery::startSends() {
  // A batch of a quarter of the bound at least, unless no more tokens are coming.
  const int bound = services_.limits.sends;
  // With bound 64 and 10 in flight, free is 54; 20 waiting gives ready 20, at least 64/4 = 16, so
  // they start. Only 10 waiting would start only once no token is still coming.
  const int free = bound - static_cast<int>(sending_.size());
  const int ready = std::min(free, static_cast<int>(toSend_.size()));
  const bool tokensComing = lookupsInFlight_ > 0 || !toLookUp_.empty() || laterLookups_ > 0;
  const bool newOnes = !halted_ && ready > 0 && (ready >= std::max(1, bound / 4) || !tokensComing);
  // Sends waiting to go again need no batch size: any of them makes the delivery sign in and post.
  if ((toSendAgain_.empty() && !newOnes) || !haveAccessToken()) return;
  while (!toSendAgain_.empty()) {
    post(std::move(toSendAgain_.front()));
    toSendAgain_.pop_front();
  }
  if (!newOnes) return;
  std::vector<const BulkRecipient*> batch;
  while (!toSend_.empty() && static_cast<int>(batch.size()) < free) {
    batch.push_back(toSend_.front());
    toSend_.pop_front();
  }
  if (batch.empty()) return;
  // Recorded as being sent before any of them goes out.
  const std::vector<std::uint32_t> messageIds = journal_->sending(batch);
  // One stamp for the whole batch.
  const SendStamp stamp = sendStamp(services_.clock());
  for (size_t i = 0; i < batch.size(); ++i) {
    GcmMessage message = message_;
    message.gcmToken = batch[i]->token;
    // Entered in sending_ before posting, so a cancel answers it Unknown.
    sending_[batch[i]->key] = batch[i];
    post({batch[i], fcmDocument(message, messageIds.at(i), stamp)});
  }
}

void BulkDelivery::post(Send send) {
  RequestPool::Request request{&fcmSettings_,
                               sendUrl_,
                               send.document,
                               {{"Authorization", "Bearer " + accessToken_}, {"Content-Type", "application/json"}}};
  pool_.post(std::move(request), [this, send = std::move(send)](std::string reply, const NetError* failure) mutable {
    sent(std::move(send), reply, failure);
  });
}

void BulkDelivery::sent(Send send, const std::string& reply, const NetError* failure) {
  if (!failure) {
    answer(send.recipient, {BulkAnswer::Sent, messageName(reply)});
    return;
  }
  const FailedAttempt attempt = failedAttempt(*failure);
  // Renews the token only once per send and only while an attempt remains; the extra attempt
  // counts toward maxAttempts.
  if (attempt.status == 401 && !send.tokenRenewed && send.attempts.made + 1 < retry_.limits().maxAttempts) {
    // The token expired or was revoked: a new one, and the send again at once.
    ++send.attempts.made;
    // Dropping the sign-in makes the next token() sign in anew; the send goes back through
    // toSendAgain_ in the next startSends.
    signIn_.drop();
    send.tokenRenewed = true;
    toSendAgain_.push_back(std::move(send));
    return;
  }
  const Failure told = describeFailure(Service::Fcm, *failure);
  // Here the request may have reached the service, so it is never retried.
  if (attempt.cause == NetError::Cause::Timeout || attempt.cause == NetError::Cause::Transport) {
    answer(send.recipient, {BulkAnswer::Unknown, {}, told});  // it may have arrived
    return;
  }
  if (const auto delay = nextAttempt(*failure, send.attempts)) {
    // When due it joins toSendAgain_; its entry stays in sending_ until then.
    later_.emplace(Clock::now() + *delay, [this, send]() mutable { toSendAgain_.push_back(std::move(send)); });
    return;
  }
  // Even a halt answers this recipient too.
  if (failsEveryRequest(told)) halt(told);
  const bool unregistered = attempt.errorStatus == "UNREGISTERED" || attempt.status == 404;
  answer(send.recipient, {unregistered ? BulkAnswer::Unregistered : BulkAnswer::Failed, {}, told});
}

std::optional<std::chrono::milliseconds> BulkDelivery::nextAttempt(const NetError& failure, Attempts& attempts) {
  // Counted before the policy is asked; waited sums every delay granted.
  ++attempts.made;
  const auto delay = retry_.delayBeforeNext(failedAttempt(failure), attempts.made, attempts.waited, services_.clock());
  if (delay) attempts.waited += *delay;
  return delay;
}

void BulkDelivery::halt(const Failure& failure) {
  // The first failure is kept, so later halts do not overwrite the reason.
  if (!halted_) halted_ = failure;
}

void BulkDelivery::answer(const BulkRecipient* recipient, BulkAnswer answer) {
  // Erasing a key that is absent does nothing, as for lookups, which are never in sending_.
  sending_.erase(recipient->key);
  journal_->answered(recipient->key, std::move(answer));
}
