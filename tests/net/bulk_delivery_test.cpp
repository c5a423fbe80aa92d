// Delivery to many phones against real local services that answer after a
// delay: the vendor service over HTTP/1.1, FCM over HTTPS with HTTP/2
// (nghttpx in front) or HTTP/1.1 only. A journal in memory stands for the
// database.
#include "net/bulk_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/net/bulk_test_service.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::time_t kNow = 1773000000;

class MemoryJournal : public BulkJournal {
 public:
  std::vector<std::uint32_t> sending(const std::vector<const BulkRecipient*>& recipients) override {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::uint32_t> ids;
    for (const BulkRecipient* r : recipients) {
      ids.push_back(nextId);
      sent[r->key] = nextId++;
      batches.push_back(recipients.size());
    }
    return ids;
  }
  void tokenFound(std::uint32_t key, const std::string& token) override {
    std::lock_guard<std::mutex> guard(mutex);
    tokens[key] = token;
  }
  void answered(std::uint32_t key, BulkAnswer answer) override {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_FALSE(answers.count(key)) << "answered twice: " << key;
    answers.emplace(key, std::move(answer));
  }
  void idle() override {}

  std::mutex mutex;
  std::uint32_t nextId = 9000;
  std::map<std::uint32_t, std::uint32_t> sent;  // key -> message id, recorded before the request
  std::map<std::uint32_t, std::string> tokens;
  std::map<std::uint32_t, BulkAnswer> answers;
  std::vector<size_t> batches;
};

std::string mobileOf(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "09%08d", i);
  return number;
}

std::vector<BulkRecipient> recipients(int count) {
  std::vector<BulkRecipient> list;
  for (int i = 0; i < count; ++i) list.push_back({static_cast<std::uint32_t>(i + 1), mobileOf(i), ""});
  return list;
}

const GcmMessage kMessage{"", "", "1", "標題", "內容\r\n第二行", "http://img.example/a.jpg"};

class BulkDeliveryTest : public testing::TestWithParam<BulkFcmService::Protocol> {
 protected:
  BulkServices services(const BulkVendorService& vendor, const BulkFcmService& fcm) const {
    BulkServices s;
    s.vendor = VendorConfig{vendor.baseUrl(), "vendor-pw-1", ""};
    s.fcm = FcmConfig{fcm.keyFileText(), fcm.baseUrl(), fcm.caFile(), 5000, readTimeoutMs, retry};
    s.clock = [] { return kNow; };
    s.limits = BulkLimits{32, 64, retry};
    return s;
  }

  TempDir dir;
  long readTimeoutMs = 5000;
  RetryLimits retry{5, std::chrono::milliseconds(1), std::chrono::milliseconds(3000)};
};

// Many lookups and sends are in flight at once: the vendor service holds
// several at a time over connections of their own, FCM several streams of
// one HTTP/2 connection (or several connections over HTTP/1.1). Each
// recipient is recorded as being sent before its request, gets the document
// of the single send with the id the journal gave, once, and is answered with
// the message's name.
TEST_P(BulkDeliveryTest, ManyRequestsAreInFlightAtOnceAndEachPhoneGetsItsDocumentOnce) {
  BulkVendorService vendor(std::chrono::milliseconds(50));
  BulkFcmService fcm(dir.path(), GetParam(), std::chrono::milliseconds(50));
  MemoryJournal journal;
  BulkDelivery delivery(services(vendor, fcm), kMessage);
  const BulkDelivery::End end = delivery.run(recipients(300), journal);
  EXPECT_FALSE(end.cancelled);
  EXPECT_FALSE(end.halted);

  ASSERT_EQ(journal.answers.size(), 300u);
  std::map<std::string, int> byToken;
  const std::vector<BulkFcmService::Received> received = fcm.received();
  for (const auto& r : received) byToken[r.token]++;
  EXPECT_EQ(received.size(), 300u);
  const FcmSender single(FcmConfig{fcm.keyFileText(), fcm.baseUrl(), fcm.caFile()}, [] { return kNow; });
  for (const auto& [key, answer] : journal.answers) {
    const std::string token = BulkVendorService::tokenOf(mobileOf(static_cast<int>(key) - 1));
    EXPECT_EQ(answer.result, BulkAnswer::Sent) << key;
    EXPECT_EQ(answer.name.rfind("projects/torvik-test/messages/", 0), 0u) << answer.name;
    EXPECT_EQ(journal.tokens[key], token);
    EXPECT_EQ(byToken[token], 1) << token;
  }
  for (const auto& r : received) {
    const auto key = static_cast<std::uint32_t>(std::stoi(r.token.substr(6)) + 1);
    ASSERT_TRUE(journal.sent.count(key)) << r.token;
    EXPECT_EQ(r.messageId, std::to_string(journal.sent[key]));
    GcmMessage message = kMessage;
    message.gcmToken = r.token;
    EXPECT_EQ(r.document, single.buildDocument(message, journal.sent[key]));
  }
  // Sends start in batches, so that the journal records many at a time.
  EXPECT_GE(*std::max_element(journal.batches.begin(), journal.batches.end()), 16u);

  EXPECT_GE(vendor.mostInFlight(), 8);
  EXPECT_LE(vendor.mostInFlight(), 32);
  EXPECT_GE(fcm.mostInFlight(), 8);
  EXPECT_LE(fcm.mostInFlight(), 64);
  if (GetParam() == BulkFcmService::Protocol::Http2) {
    for (const auto& r : received) EXPECT_EQ(r.protocol, "2");
    EXPECT_EQ(fcm.sendConnections().size(), 1u) << "the sends were not streams of one connection";
    EXPECT_EQ(delivery.answeredOverHttp2(), 300);
  } else {
    for (const auto& r : received) EXPECT_EQ(r.protocol, "1.1");
    EXPECT_EQ(delivery.answeredOverHttp2(), 0);
    EXPECT_GE(delivery.connectionsOpened(), 8 + 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, BulkDeliveryTest,
                         testing::Values(BulkFcmService::Protocol::Http2, BulkFcmService::Protocol::Http11),
                         [](const testing::TestParamInfo<BulkFcmService::Protocol>& info) {
                           return info.param == BulkFcmService::Protocol::Http2 ? "Http2" : "Http11";
                         });

class BulkDeliveryRulesTest : public BulkDeliveryTest {};

// Each failure is met as the single send meets it: 429 and 5xx are tried
// again after the wait the policy gives (Retry-After honoured, the others
// going on meanwhile), up to five attempts; 404 UNREGISTERED and 400 are not
// tried again; 401 renews the access token and sends again once. A lookup
// that fails for a while is tried again; a number without a token is told so.
TEST_F(BulkDeliveryRulesTest, RetriesBackOffAndRefusalsAreAnsweredAsTheSingleSendMeetsThem) {
  BulkVendorService vendor(std::chrono::milliseconds(5));
  BulkFcmService fcm(dir.path(), BulkFcmService::Protocol::Http2, std::chrono::milliseconds(5));
  const auto token = [](int i) { return BulkVendorService::tokenOf(mobileOf(i)); };
  const std::string unregistered =
      R"({"error":{"code":404,"status":"NOT_FOUND","details":[{"errorCode":"UNREGISTERED"}]}})";
  const std::string invalid = R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})";
  fcm.script(token(0), {{503, "{}"}});
  fcm.script(token(1), {{429, "{}", "1"}});
  fcm.script(token(2), {{404, unregistered}});
  fcm.script(token(3), {{400, invalid}});
  fcm.script(token(4), {{500, "{}"}, {500, "{}"}, {500, "{}"}, {500, "{}"}, {500, "{}"}});
  fcm.script(token(5), {{401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})"}});
  vendor.failLookups(mobileOf(6), {503, 502});
  vendor.setWithoutToken({mobileOf(7)});
  MemoryJournal journal;
  BulkDelivery delivery(services(vendor, fcm), kMessage);
  delivery.run(recipients(10), journal);

  struct Expected {
    BulkAnswer::Result result;
    int sends;
  };
  const Expected expected[] = {{BulkAnswer::Sent, 2},   {BulkAnswer::Sent, 2},    {BulkAnswer::Unregistered, 1},
                               {BulkAnswer::Failed, 1}, {BulkAnswer::Failed, 5},  {BulkAnswer::Sent, 2},
                               {BulkAnswer::Sent, 1},   {BulkAnswer::NoToken, 0}, {BulkAnswer::Sent, 1},
                               {BulkAnswer::Sent, 1}};
  std::map<std::string, size_t> sends;
  for (const auto& r : fcm.received()) sends[r.token]++;
  ASSERT_EQ(journal.answers.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const BulkAnswer& answer = journal.answers.at(static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(answer.result, expected[i].result);
    EXPECT_EQ(sends[token(i)], static_cast<size_t>(expected[i].sends));
    EXPECT_EQ(answer.failure.has_value(), answer.result != BulkAnswer::Sent);
  }
  EXPECT_NE(journal.answers.at(3).failure->text.find("失效"), std::string::npos) << journal.answers.at(3).failure->text;
  EXPECT_EQ(journal.answers.at(3).failure->kind, FailureKind::Refused);
  EXPECT_EQ(journal.answers.at(5).failure->kind, FailureKind::Unavailable);
  EXPECT_NE(journal.answers.at(8).failure->text.find(mobileOf(7)), std::string::npos);
  const std::vector<std::string> lookedUp = vendor.lookedUp();
  EXPECT_EQ(std::count(lookedUp.begin(), lookedUp.end(), mobileOf(6)), 3);
  // The send that the service asked to wait a second was not tried again sooner.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (const auto& r : fcm.received())
    if (r.token == token(1)) arrivals.push_back(r.arrived);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::seconds(1));
}

// A send whose answer never came in time may have reached the service: it is
// answered unknown and never sent again.
TEST_F(BulkDeliveryRulesTest, SendsWithoutAnAnswerInTimeAreUnknownAndNotSentAgain) {
  readTimeoutMs = 300;
  BulkVendorService vendor(std::chrono::milliseconds(1));
  BulkFcmService fcm(dir.path(), BulkFcmService::Protocol::Http11, std::chrono::milliseconds(1500));
  MemoryJournal journal;
  BulkDelivery delivery(services(vendor, fcm), kMessage);
  delivery.run(recipients(4), journal);
  ASSERT_EQ(journal.answers.size(), 4u);
  for (const auto& [key, answer] : journal.answers) {
    EXPECT_EQ(answer.result, BulkAnswer::Unknown);
    EXPECT_EQ(answer.failure->kind, FailureKind::TimedOut);
  }
  EXPECT_TRUE(eventually([&] { return fcm.received().size() == 4u; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fcm.received().size(), 4u);
}

// A password the vendor service refuses fails every lookup alike: the
// delivery halts, telling why, and leaves the recipients as they were.
TEST_F(BulkDeliveryRulesTest, RefusedCredentialsHaltTheDeliveryAndLeaveTheRecipients) {
  BulkVendorService vendor(std::chrono::milliseconds(1));
  BulkFcmService fcm(dir.path(), BulkFcmService::Protocol::Http11, std::chrono::milliseconds(1));
  for (int i = 0; i < 5; ++i) vendor.failLookups(mobileOf(i), {401, 401, 401, 401, 401});
  MemoryJournal journal;
  BulkDelivery delivery(services(vendor, fcm), kMessage);
  const BulkDelivery::End end = delivery.run(recipients(5), journal);
  ASSERT_TRUE(end.halted);
  EXPECT_EQ(end.halted->kind, FailureKind::WrongCredentials);
  EXPECT_TRUE(journal.answers.empty());
  EXPECT_TRUE(journal.sent.empty());
  EXPECT_TRUE(fcm.received().empty());
}

// A cancel ends the run at once: the sends in flight are answered unknown,
// the recipients not sent yet are left as they were.
TEST_F(BulkDeliveryRulesTest, CancelEndsAtOnceAndTheSendsInFlightAreUnknown) {
  BulkVendorService vendor(std::chrono::milliseconds(1));
  BulkFcmService fcm(dir.path(), BulkFcmService::Protocol::Http2, std::chrono::milliseconds(3000));
  MemoryJournal journal;
  BulkServices s = services(vendor, fcm);
  s.limits.sends = 4;
  BulkDelivery delivery(s, kMessage);
  std::future<BulkDelivery::End> run =
      std::async(std::launch::async, [&] { return delivery.run(recipients(20), journal); });
  ASSERT_TRUE(eventually([&] { return fcm.received().size() == 4u; }));
  delivery.cancel();
  const BulkDelivery::End end = awaitResult(run, "the cancelled delivery");
  EXPECT_TRUE(end.cancelled);
  ASSERT_EQ(journal.answers.size(), 4u);
  for (const auto& [key, answer] : journal.answers) {
    EXPECT_EQ(answer.result, BulkAnswer::Unknown);
    EXPECT_TRUE(journal.sent.count(key));
  }
  EXPECT_EQ(journal.sent.size(), 4u);
}

}  // namespace
