// `torvik send` as a script runs it: a process of its own on the program's
// database, against local vendor and FCM services, its exit statuses and
// its output; and killed at random instants and resumed, over and over.
#include "app/send_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/bulk_job.h"
#include "app/program.h"
#include "app/system_settings.h"
#include "app/tables/tables.h"
#include "engine/query/cursor.h"
#include "tests/net/bulk_test_service.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/shared_objects.h"
#include "tests/support/temp_dir.h"

namespace {

std::string mobileOf(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "09%08d", i);
  return number;
}

void writeList(const std::string& path, int count, int first = 0) {
  std::ofstream file(path);
  for (int i = first; i < first + count; ++i) file << mobileOf(i) << "\n";
}

struct CommandRun {
  int status;  // the exit status; -1 when the process was killed
  std::vector<std::string> lines;
};

class SendCommandTest : public testing::Test {
 protected:
  void SetUp() override { saveKey(fcm.keyFileText()); }
  void TearDown() override { removeSharedObjects(name); }

  // The settings of the database: the key (or none), nothing else.
  void saveKey(const std::string& key) {
    ASSERT_TRUE(theDatabase().open(name.c_str()));
    SystemSettings settings;
    settings.serviceAccountKey = key;
    saveSystemSettings(settings, *secretFileStore(secrets()));
    theDatabase().close();
  }

  std::string secrets() const { return dir.file("secrets.json"); }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {name, vendor.baseUrl(), fcm.baseUrl(), fcm.caFile(), secrets()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(SEND_COMMAND_COPY, all);
  }

  CommandRun send(const std::vector<std::string>& arguments) {
    std::unique_ptr<ChildProcess> child = start(arguments);
    CommandRun run{-1, {}};
    for (std::string line; !(line = child->readLine()).empty();) run.lines.push_back(line);
    const int status = child->wait();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // What the database holds of a job: state by number, and the message id
  // stored for it.
  struct Stored {
    RecipientState state;
    oid_t message;
    std::string token;
  };
  std::map<std::string, Stored> stored() {
    std::map<std::string, Stored> rows;
    EXPECT_TRUE(theDatabase().open(name.c_str()));
    {
      dbCursor<JobRecipient> recipients;
      if (recipients.select() > 0) {
        do {
          rows[recipients->mobile] = {static_cast<RecipientState>(recipients->state), recipients->message.getOid(), ""};
        } while (recipients.next());
      }
      dbCursor<MsgRecord> messages;
      for (auto& [mobile, row] : rows)
        if (row.message) row.token = messages.at(dbReference<MsgRecord>(row.message))->gcm_token;
    }
    theDatabase().commit();
    theDatabase().close();
    return rows;
  }

  TempDir dir;
  const std::string name = uniqueName("Torvik");
  BulkVendorService vendor{std::chrono::milliseconds(2)};
  BulkFcmService fcm{dir.path(), BulkFcmService::Protocol::Http2, std::chrono::milliseconds(5)};
};

bool has(const CommandRun& run, const std::string& line) {
  return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

// Each outcome has its exit status and says so on its last line; the lines
// are fields a script splits at tabs.
TEST_F(SendCommandTest, ExitStatusesTellSuccessPartialFailureAndBadInputApart) {
  writeList(dir.file("list.txt"), 5);
  CommandRun run = send({"--to", dir.file("list.txt"), "--title", "標題", "--content", "內容"});
  EXPECT_EQ(run.status, sendAllSent);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front().rfind("job\t", 0), 0u);
  EXPECT_EQ(run.lines.back(), "end\tsent\t5\t0\t0\t0");
  EXPECT_TRUE(has(run, "result\t" + mobileOf(0) + "\tsent\tprojects/torvik-test/messages/1") ||
              std::count_if(run.lines.begin(), run.lines.end(), [](const std::string& l) {
                return l.find("\tsent\tprojects/") != std::string::npos;
              }) == 5);

  vendor.setWithoutToken({mobileOf(12)});
  std::ofstream(dir.file("more.txt")) << mobileOf(11) << "\n"
                                      << mobileOf(12) << "\nnot a number\n"
                                      << mobileOf(11) << "\n";
  std::ofstream(dir.file("content.txt")) << "第一行\n第二行\n";
  run = send({"--to", dir.file("more.txt"), "--title", "t", "--content-file", dir.file("content.txt")});
  EXPECT_EQ(run.status, sendNotAllSent);
  EXPECT_EQ(run.lines.back(), "end\tnot-all-sent\t1\t1\t0\t0");
  EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(),
                          [](const std::string& l) { return l.rfind("left-out\t3\tnot a number\t", 0) == 0; }));
  EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [](const std::string& l) {
    return l.rfind("left-out\t4\t", 0) == 0 && l.find("重複") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [&](const std::string& l) {
    return l.rfind("result\t" + mobileOf(12) + "\tno-token\t", 0) == 0;
  }));
  // The content file's lines travel joined by CR LF, as the window's content box joins them.
  EXPECT_NE(fcm.received().back().document.find(R"(第一行\\r\\n第二行)"), std::string::npos)
      << fcm.received().back().document;

  std::ofstream(dir.file("empty.txt")) << "\n\n";
  std::ofstream(dir.file("photo.png"), std::ios::binary) << std::string("\x89PNG\r\n\x1A\n\0\0", 10);
  const size_t sendsBefore = fcm.received().size();
  const std::vector<std::vector<std::string>> bad = {
      {"--to", dir.file("empty.txt"), "--title", "t", "--content", "c"},
      {"--to", dir.file("photo.png"), "--title", "t", "--content", "c"},
      {"--to", dir.file("missing.txt"), "--title", "t", "--content", "c"},
      {"--to", dir.file("list.txt"), "--content", "c"},
      {"--to", dir.file("list.txt"), "--title", "t", "--content", "c", "--content-file", dir.file("content.txt")},
      {"--resume", "999999"},
      {"--resume", "x"},
      {"--drop-unknown"},
      {"--resume", "1", "--resend-unknown", "--drop-unknown"},
      {"--bogus"},
      {},
  };
  for (const auto& arguments : bad) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(send(arguments).status, sendBadInput);
  }
  saveKey("");
  EXPECT_EQ(send({"--to", dir.file("list.txt"), "--title", "t", "--content", "c"}).status, sendBadInput);
  EXPECT_EQ(fcm.received().size(), sendsBefore);

  // The program itself: its help, and a wrong argument.
  const int helpStatus = std::system((std::string(TORVIK_PROGRAM) + " send --help > " + dir.file("help.txt")).c_str());
  EXPECT_EQ(WEXITSTATUS(helpStatus), sendAllSent);
  std::ostringstream help;
  help << std::ifstream(dir.file("help.txt")).rdbuf();
  EXPECT_NE(help.str().find("torvik send --resume"), std::string::npos) << help.str();
  EXPECT_NE(help.str().find("結束狀態"), std::string::npos) << help.str();
  ChildProcess wrong(TORVIK_PROGRAM, {"send", "--bogus"});
  EXPECT_EQ(WEXITSTATUS(wrong.wait()), sendBadInput);
}

std::string jobOf(const CommandRun& run) {
  if (run.lines.empty() || run.lines.front().rfind("job\t", 0) != 0) return "";
  const std::string rest = run.lines.front().substr(4);
  return rest.substr(0, rest.find('\t'));
}

// A signal cancels at once: the sends in flight are unknown, the rest wait
// for --resume; a job that another process runs is refused with a status of
// its own; the unknown ones go again when the operator says so.
TEST_F(SendCommandTest, ASignalInterruptsAndTheJobGoesOnWhenResumed) {
  fcm.setDelay(std::chrono::milliseconds(3000));
  writeList(dir.file("list.txt"), 200);
  std::unique_ptr<ChildProcess> child = start({"--to", dir.file("list.txt"), "--title", "t", "--content", "c"});
  CommandRun run{-1, {child->readLine()}};
  ASSERT_TRUE(eventually([&] { return !fcm.received().empty(); }));
  child->kill(SIGTERM);
  for (std::string line; !(line = child->readLine()).empty();) run.lines.push_back(line);
  const int status = child->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), sendInterrupted);
  const std::string job = jobOf(run);
  ASSERT_FALSE(job.empty());
  // end, cancelled, sent, failed, unknown, remaining: the ones in flight
  // are unknown, the others remain.
  int unknown = 0, remaining = 0;
  ASSERT_EQ(std::sscanf(run.lines.back().c_str(), "end\tcancelled\t0\t0\t%d\t%d", &unknown, &remaining), 2)
      << run.lines.back();
  EXPECT_GE(unknown, 1);
  EXPECT_GE(static_cast<size_t>(unknown), fcm.received().size());
  EXPECT_EQ(unknown + remaining, 200);
  const std::string sentBefore = std::to_string(200 - unknown);

  fcm.setDelay(std::chrono::milliseconds(2));
  ASSERT_TRUE(theDatabase().open(name.c_str()));
  {
    const auto elsewhere = BulkJobClaim::take(static_cast<oid_t>(std::stoul(job)));
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(send({"--resume", job}).status, sendUnavailable);
  }
  theDatabase().close();
  run = send({"--resume", job});
  EXPECT_EQ(run.status, sendNotAllSent);
  EXPECT_EQ(run.lines.back(), "end\tnot-all-sent\t" + sentBefore + "\t0\t" + std::to_string(unknown) + "\t0");
  run = send({"--resume", job, "--resend-unknown"});
  EXPECT_EQ(run.status, sendAllSent);
  EXPECT_EQ(run.lines.back(), "end\tsent\t200\t0\t0\t0");
}

// The command is killed at random instants (TORVIK_BULK_KILLS times, 30 by
// default; TORVIK_BULK_SEED chooses them) and resumed each time, then left
// to finish. Every phone got the message once at most; every recipient the
// database says was sent was received once, and every send the service
// received belongs to a recipient the database holds as sent or unknown,
// with the message id stored for it before the request went out.
TEST_F(SendCommandTest, KilledAtRandomInstantsAndResumedNoPhoneGetsTheMessageTwice) {
  const char* wanted = std::getenv("TORVIK_BULK_KILLS");
  const int kills = wanted ? std::max(1, std::atoi(wanted)) : 30;
  const char* seed = std::getenv("TORVIK_BULK_SEED");
  std::mt19937 random(seed ? static_cast<unsigned>(std::atoi(seed)) : 1u);
  std::uniform_int_distribution<int> instant(20, 400);
  const int count = 100 * kills;
  writeList(dir.file("list.txt"), count);
  const std::vector<std::string> create = {"--to", dir.file("list.txt"), "--title", "t", "--content", "c"};

  std::string job;
  const auto arguments = [&] { return job.empty() ? create : std::vector<std::string>{"--resume", job}; };
  for (int k = 0; k < kills; ++k) {
    std::unique_ptr<ChildProcess> child = start(arguments());
    std::this_thread::sleep_for(std::chrono::milliseconds(instant(random)));
    child->kill(SIGKILL);
    child->wait();
    if (job.empty()) {
      EXPECT_TRUE(theDatabase().open(name.c_str()));
      const std::vector<BulkJobInfo> jobs = listBulkJobs();
      if (!jobs.empty()) job = std::to_string(jobs.front().job);
      theDatabase().close();
    }
  }
  CommandRun last{-1, {}};
  for (int tries = 0; tries < 3 && last.status != sendAllSent && last.status != sendNotAllSent; ++tries)
    last = send(arguments());
  ASSERT_TRUE(last.status == sendAllSent || last.status == sendNotAllSent) << last.status;

  const std::map<std::string, Stored> rows = stored();
  ASSERT_EQ(rows.size(), static_cast<size_t>(count));
  std::map<std::string, int> received;
  for (const BulkFcmService::Received& r : fcm.received()) {
    received[r.token]++;
    const auto row = rows.find(r.token.substr(4));
    ASSERT_NE(row, rows.end()) << r.token;
    EXPECT_TRUE(row->second.state == RecipientState::sent || row->second.state == RecipientState::unknown)
        << r.token << " is " << stateText(row->second.state);
    EXPECT_EQ(std::to_string(row->second.message), r.messageId) << r.token;
    EXPECT_EQ(row->second.token, r.token);
  }
  int sent = 0, unknown = 0, duplicates = 0;
  for (const auto& [token, times] : received) duplicates += times > 1;
  for (const auto& [mobile, row] : rows) {
    if (row.state == RecipientState::sent) {
      ++sent;
      EXPECT_EQ(received[BulkVendorService::tokenOf(mobile)], 1) << mobile;
    } else {
      EXPECT_EQ(row.state, RecipientState::unknown) << mobile;
      ++unknown;
    }
  }
  EXPECT_EQ(duplicates, 0);
  std::printf("bulk kills: %d kills, %d recipients: %d sent, %d unknown, %zu received by the service, %d twice\n",
              kills, count, sent, unknown, fcm.received().size(), duplicates);
}

}  // namespace
