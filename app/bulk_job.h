// Sending one message to many phones as a job kept in the database: the
// message in a BulkJob row, each recipient in a JobRecipient row with its
// state (app/tables/tables.h), so that a job interrupted anywhere (a crash, a
// power cut, a cancel, a closed window) goes on where it stopped and no phone
// gets the message twice.
//
// A run (BulkJobRun) first settles what an interruption left: a recipient
// still "sending" had its request go out and its answer never stored, and
// becomes "unknown", never sent again by itself. Then it checks the
// operator's account with the vendor service, as "Send Message" does, and
// delivers to the waiting recipients (net/bulk_delivery.h). Each state change
// is committed before the step that depends on it: a recipient is committed
// as "sending", with its MsgRecord (the document's message_id, as for one
// phone), before its request goes out; tokens and answers are committed in
// batches, at the next commit of sends or within batchDelay, so that a crash
// loses only the answers of that moment, whose recipients then show as
// unknown. The unknown ones are listed for the operator to send again or to
// drop (resendUnknown, dropUnknown).
//
// One process at a time runs a job: a run claims it with a lock on the file
// "<database file>.jobs" that the system gives back when the process ends,
// however it ends. The program's window and its command line may so run
// different jobs of one database at once, never the same one twice.
//
// Everything here uses the program's database (theDatabase()), open; a run
// may be made on any thread (it attaches the thread for its time).
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/types.h"
#include "net/bulk_delivery.h"

enum class RecipientState : int1 {
  waiting = 0,
  tokenFound = 1,
  sending = 2,  // the request went out (or is about to), the answer not stored yet
  sent = 3,
  failed = 4,
  noToken = 5,       // the vendor service knows no token for the number
  unregistered = 6,  // FCM: the token is no longer valid
  unknown = 7,       // sent, and its answer never stored
  dropped = 8,       // unknown, and left so by the operator
};

// The state as the lists show it (UTF-8), and as the command line writes it
// for a program to read ("sent", "no-token").
const char* stateText(RecipientState state);
const char* stateName(RecipientState state);

// A moment of a job as its lists show it, local time: "2026/12/14 02:49";
// with seconds "2026/12/14 02:49:03". Empty for none (a negative stamp).
std::string jobTimeText(std::time_t when, bool seconds = false);

// The texts of the message, in the code page, as MsgRecord keeps them.
struct BulkMessage {
  std::string id;
  std::string msg;
  std::string title;
  std::string content;
  std::string imgurl;
};

struct BulkCounts {
  int total = 0;
  int waiting = 0;  // waiting, or with a token found
  int sending = 0;
  int sent = 0;
  int failed = 0;  // failed, no token or unregistered
  int unknown = 0;
  int dropped = 0;

  // Not answered yet.
  int remaining() const { return waiting + sending; }
  void count(RecipientState state, int by = 1);
};

// How fast a run answers its recipients, and how long the rest will take.
class BulkPace {
 public:
  explicit BulkPace(const BulkCounts& atStart)
      : start(std::chrono::steady_clock::now()), answeredAtStart(atStart.total - atStart.remaining()) {}

  // Recipients answered a second since the start.
  double rate(const BulkCounts& now) const;
  // UTF-8, for instance "已送出 120，失敗 3，結果不明 0，剩下 877；每秒 480 則，約需 2 秒".
  std::string text(const BulkCounts& now) const;

 private:
  std::chrono::steady_clock::time_point start;
  int answeredAtStart;
};

struct BulkJobInfo {
  oid_t job = 0;
  BulkMessage message;
  std::string source;  // code page
  std::time_t created = 0;
  BulkCounts counts;
};

// A new job of the numbers (ten digits each), all waiting, committed; its id.
oid_t createBulkJob(const BulkMessage& message, const std::vector<std::string>& numbers, const std::string& source);

// Every job, oldest first; one job; none when there is no such job.
std::vector<BulkJobInfo> listBulkJobs();
std::optional<BulkJobInfo> findBulkJob(oid_t job);

struct RecipientRow {
  std::string mobile;
  RecipientState state;
  std::string messageName;
  std::string reason;  // code page
  std::time_t changed;
};
// The job's recipients in the order of its list.
std::vector<RecipientRow> recipientsOf(oid_t job);

// The unknown recipients of a job are sent again at its next run, or left
// out for good; how many. Refused (-1) while another process runs the job.
int resendUnknown(oid_t job);
int dropUnknown(oid_t job);

// Why the services cannot deliver to many phones (UTF-8): no
// service-account key, or one that does not read; empty when they can.
std::string bulkSettingsProblem(const BulkServices& services);

// While it lives, this process alone may run the job.
class BulkJobClaim {
 public:
  // None while another process holds the job.
  static std::unique_ptr<BulkJobClaim> take(oid_t job);
  ~BulkJobClaim();
  BulkJobClaim(const BulkJobClaim&) = delete;
  BulkJobClaim& operator=(const BulkJobClaim&) = delete;

 private:
  explicit BulkJobClaim(int fd) : fd_(fd) {}
  int fd_;
};

class BulkJobRun {
 public:
  // Answers and tokens wait this long at most for their commit.
  static constexpr std::chrono::milliseconds batchDelay{100};

  BulkJobRun(oid_t job, BulkServices services) : job_(job), services_(std::move(services)) {}

  struct Outcome {
    enum End {
      finished,   // every waiting recipient was answered
      cancelled,  // cancel(); a later run goes on
      halted,     // a failure that every request would meet; a later run goes on
      refused,    // the account check did not pass; nothing was sent
      busy,       // another process runs the job; nothing was done
      noJob,      // there is no such job
    };
    End end = finished;
    BulkCounts counts{};
    std::optional<Failure> failure{};  // halted: why; refused: the service's answer in text
  };
  // Told after each commit, on the run's thread.
  using Progress = std::function<void(const BulkCounts&)>;

  Outcome run(const Progress& progress);
  // Ends the run at once, from any thread: requests in flight are abandoned,
  // their recipients unknown unless answered meanwhile.
  void cancel();

 private:
  Outcome deliver(const Progress& progress);

  oid_t job_;
  BulkServices services_;
  std::mutex mutex_;  // guards delivery_ against cancel
  BulkDelivery* delivery_ = nullptr;
  std::atomic<bool> cancelled_{false};
};
