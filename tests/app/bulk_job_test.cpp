// Bulk jobs in the program's database against local vendor and FCM services.
#include "app/bulk_job.h"

#include <gtest/gtest.h>

#include <map>

#include "app/program.h"
#include "app/tables/tables.h"
#include "engine/query/cursor.h"
#include "tests/net/bulk_test_service.h"
#include "tests/support/temp_dir.h"
#include "wrapper/code_page.h"

namespace {

std::string mobileOf(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "09%08d", i);
  return number;
}

std::vector<std::string> numbers(int count) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back(mobileOf(i));
  return list;
}

const BulkMessage kMessage{"1", "", "標題", "第一行\r\n第二行", "http://img.example/a.jpg"};

class BulkJobTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(theDatabase().open(name.c_str())); }
  void TearDown() override { theDatabase().close(); }

  BulkServices services() const {
    BulkServices s;
    s.vendor = VendorConfig{vendor.baseUrl(), "vendor-pw-1", ""};
    s.fcm = FcmConfig{fcm.keyFileText(), fcm.baseUrl(), fcm.caFile()};
    return s;
  }

  // Puts a recipient in a state as a run would have left it.
  void leave(oid_t job, int index, RecipientState state) {
    dbCursor<JobRecipient> rows(dbForUpdate);
    rows.select();
    int seen = 0;
    do {
      if (rows->job.getOid() == job && seen++ == index) {
        rows->state = static_cast<int1>(state);
        rows->gcm_token = "tok-interrupted";
        rows.update();
        break;
      }
    } while (rows.next());
    theDatabase().commit();
  }

  std::map<std::string, int> sendsByToken() const {
    std::map<std::string, int> sends;
    for (const auto& r : fcm.received()) sends[r.token]++;
    return sends;
  }

  TempDir dir;
  const std::string name = uniqueName("Torvik");
  BulkVendorService vendor{std::chrono::milliseconds(5)};
  BulkFcmService fcm{dir.path(), BulkFcmService::Protocol::Http2, std::chrono::milliseconds(5)};
};

// Each recipient sent is stored as a MsgRecord, as "Send Message" stores
// one, and its document carries that record's id; the job's rows tell what
// became of each, the counts too, which the progress told after each commit.
TEST_F(BulkJobTest, EachSendIsStoredAsAMessageAndEveryRecipientTellsWhatBecameOfIt) {
  vendor.setWithoutToken({mobileOf(3)});
  const oid_t job = createBulkJob(kMessage, numbers(60), "list.txt");
  BulkJobRun run(job, services());
  std::vector<BulkCounts> told;
  const BulkJobRun::Outcome outcome = run.run([&](const BulkCounts& counts) { told.push_back(counts); });
  EXPECT_EQ(outcome.end, BulkJobRun::Outcome::finished);
  EXPECT_EQ(outcome.counts.total, 60);
  EXPECT_EQ(outcome.counts.sent, 59);
  EXPECT_EQ(outcome.counts.failed, 1);
  EXPECT_EQ(outcome.counts.remaining(), 0);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().sent, 59);
  EXPECT_EQ(vendor.accountChecks(), 1u);

  const std::vector<RecipientRow> rows = recipientsOf(job);
  ASSERT_EQ(rows.size(), 60u);
  std::map<std::string, std::string> messageIdOf;
  for (const auto& r : fcm.received()) messageIdOf[r.token] = r.messageId;
  dbCursor<MsgRecord> messages;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const RecipientRow& row = rows[static_cast<size_t>(i)];
    EXPECT_EQ(row.mobile, mobileOf(i));
    if (i == 3) {
      EXPECT_EQ(row.state, RecipientState::noToken);
      EXPECT_NE(codePage::toUtf8(row.reason).find(mobileOf(3)), std::string::npos);
      continue;
    }
    EXPECT_EQ(row.state, RecipientState::sent);
    EXPECT_EQ(row.messageName.rfind("projects/torvik-test/messages/", 0), 0u);
    const std::string token = BulkVendorService::tokenOf(mobileOf(i));
    ASSERT_TRUE(messageIdOf.count(token));
    const MsgRecord* stored = messages.at(dbReference<MsgRecord>(static_cast<oid_t>(std::stoul(messageIdOf[token]))));
    EXPECT_STREQ(stored->gcm_token, token.c_str());
    EXPECT_STREQ(stored->mobile, mobileOf(i).c_str());
    EXPECT_EQ(stored->title, kMessage.title);
    EXPECT_EQ(stored->content, kMessage.content);
    EXPECT_EQ(stored->imgurl, kMessage.imgurl);
    EXPECT_STREQ(stored->id, "1");
  }
  theDatabase().commit();
  const std::optional<BulkJobInfo> info = findBulkJob(job);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, "list.txt");
  EXPECT_EQ(info->message.title, kMessage.title);
  EXPECT_EQ(info->counts.sent, 59);
  ASSERT_EQ(listBulkJobs().size(), 1u);
}

// A recipient that an interruption left "sending" had its request go out:
// the next run makes it unknown and never sends it by itself; the operator
// sends it again, once, or drops it.
TEST_F(BulkJobTest, WhatAnInterruptionLeftIsUnknownUntilTheOperatorSendsItAgainOrDropsIt) {
  const oid_t job = createBulkJob(kMessage, numbers(6), "");
  leave(job, 2, RecipientState::sending);
  leave(job, 4, RecipientState::sending);
  BulkJobRun first(job, services());
  BulkJobRun::Outcome outcome = first.run({});
  EXPECT_EQ(outcome.counts.sent, 4);
  EXPECT_EQ(outcome.counts.unknown, 2);
  EXPECT_EQ(sendsByToken().count("tok-interrupted"), 0u);
  std::vector<RecipientRow> rows = recipientsOf(job);
  EXPECT_EQ(rows[2].state, RecipientState::unknown);
  EXPECT_NE(codePage::toUtf8(rows[2].reason).find("不知道手機是否收到"), std::string::npos);

  // Dropping both, then a resend finds none; a run finds nothing to do.
  EXPECT_EQ(dropUnknown(job), 2);
  EXPECT_EQ(resendUnknown(job), 0);
  EXPECT_EQ(BulkJobRun(job, services()).run({}).end, BulkJobRun::Outcome::finished);
  EXPECT_EQ(recipientsOf(job)[4].state, RecipientState::dropped);
  EXPECT_EQ(sendsByToken().count("tok-interrupted"), 0u);

  const oid_t second = createBulkJob(kMessage, {mobileOf(10)}, "");
  leave(second, 0, RecipientState::sending);
  BulkJobRun(second, services()).run({});
  EXPECT_EQ(resendUnknown(second), 1);
  outcome = BulkJobRun(second, services()).run({});
  EXPECT_EQ(outcome.counts.sent, 1);
  EXPECT_EQ(sendsByToken()["tok-interrupted"], 1);
}

// A job being run elsewhere is neither run nor changed here.
TEST_F(BulkJobTest, AJobRunsInOneProcessAtATime) {
  const oid_t job = createBulkJob(kMessage, numbers(3), "");
  {
    const auto elsewhere = BulkJobClaim::take(job);
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(BulkJobClaim::take(job));
    EXPECT_EQ(BulkJobRun(job, services()).run({}).end, BulkJobRun::Outcome::busy);
    EXPECT_EQ(resendUnknown(job), -1);
    EXPECT_TRUE(fcm.received().empty());
    // Another job is free.
    EXPECT_TRUE(BulkJobClaim::take(createBulkJob(kMessage, numbers(1), "")));
  }
  EXPECT_EQ(BulkJobRun(job, services()).run({}).counts.sent, 3);
  EXPECT_EQ(BulkJobRun(job + 1000, services()).run({}).end, BulkJobRun::Outcome::noJob);
}

// Without a usable service-account key nothing can be sent, and the reason
// says where to set one.
TEST_F(BulkJobTest, AMissingOrUnusableKeyIsToldBeforeAnything) {
  BulkServices s = services();
  EXPECT_EQ(bulkSettingsProblem(s), "");
  s.fcm.serviceAccountKey = "";
  EXPECT_NE(bulkSettingsProblem(s).find("F9"), std::string::npos);
  s.fcm.serviceAccountKey = R"({"type":"authorized_user"})";
  EXPECT_NE(bulkSettingsProblem(s).find("無法使用"), std::string::npos);
}

}  // namespace
