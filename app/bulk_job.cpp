/*
 * Keeps a bulk send as database rows: a BulkJob row for the message and one JobRecipient row per
 * phone, whose stored state is what the lists count and what a run resumes from. BulkJobRun::run
 * attaches the thread, takes the job's file-lock claim, then deliver turns rows left "sending"
 * into "unknown", checks the vendor account once and hands the waiting rows to BulkDelivery.
 * JobJournal is the delivery's side of that path: it commits each batch as "sending" before its
 * requests go out, queues tokens and answers, and writes them at the next commit while keeping the
 * run's BulkCounts in step. The free functions read jobs and recipients, or change unknown rows
 * under the same claim. Each of them commits before returning, which also ends its read.
 */
#include "app/bulk_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/program.h"
#include "app/tables/tables.h"
#include "engine/query/cursor.h"
#include "net/service_account.h"
#include "wrapper/code_page.h"

namespace {

// Attaches the calling thread to the database for the object's life, unless
// it is attached already (the thread that opened the database is).
class ThreadAttachment {
 public:
  // attached is true only when this object did the attach, so the destructor detaches only a
  // thread it attached itself; a thread that was already attached keeps its context after the run.
  ThreadAttachment() : attached(theDatabase().getThreadContext() == nullptr) {
    if (attached) theDatabase().attach();
  }
  ~ThreadAttachment() {
    if (attached) theDatabase().detach();
  }
  // A copy would detach the same thread a second time.
  ThreadAttachment(const ThreadAttachment&) = delete;
  ThreadAttachment& operator=(const ThreadAttachment&) = delete;

 private:
  bool attached;
};

// The stored byte is cast without a range check; namesOf gives a value outside the table an empty
// name, and BulkCounts::count adds it to total alone.
RecipientState stateOf(const JobRecipient& row) { return static_cast<RecipientState>(row.state); }

// Runs f on every recipient row of the job, in the order of its list, with
// the cursor on it; the caller ends the transaction.
template <class F>
void forEachRecipient(dbCursor<JobRecipient>& rows, oid_t job, F f) {
  // select() takes every JobRecipient row of every job, and the filter below keeps this job's
  // rows, so the cost grows with all the recipients in the database. On zero rows the loop must
  // not start, since there is no current row.
  if (rows.select() == 0) return;
  do {
    if (rows->job.getOid() == job) f(rows);
  } while (rows.next());
}

// Scans every job row for the one with this oid. In a do-while, continue still goes through
// next(). The counts are left empty for the caller to fill.
std::optional<BulkJobInfo> jobInfo(oid_t job) {
  dbCursor<BulkJob> jobs;
  if (jobs.select() == 0) return std::nullopt;
  do {
    if (jobs.currentId() != job) continue;
    return BulkJobInfo{
        job, {jobs->id, jobs->msg, jobs->title, jobs->content, jobs->imgurl}, jobs->source, jobs->created.stamp, {}};
  } while (jobs.next());
  return std::nullopt;
}

// Each of the job's rows adds one to total and one to its state's group.
BulkCounts countsOf(oid_t job) {
  BulkCounts counts;
  dbCursor<JobRecipient> rows;
  forEachRecipient(rows, job, [&](dbCursor<JobRecipient>& row) { counts.count(stateOf(*row.get())); });
  return counts;
}

// Puts every recipient of the job in state `from` into state `to`, with a
// reason when one is given; how many.
int changeAll(oid_t job, RecipientState from, RecipientState to, const char* reason = nullptr) {
  // The ids are gathered on a read cursor that is closed before the update cursor opens. A null
  // reason leaves each row's reason as it is, while "" clears it. For example, with three unknown
  // rows, changeAll(job, unknown, tokenFound, "") clears three reasons and returns 3. It commits
  // even when nothing changed.
  int changed = 0;
  std::vector<oid_t> found;
  {
    dbCursor<JobRecipient> rows;
    forEachRecipient(rows, job, [&](dbCursor<JobRecipient>& row) {
      if (stateOf(*row.get()) == from) found.push_back(row.currentId());
    });
  }
  dbCursor<JobRecipient> row(dbForUpdate);
  for (oid_t oid : found) {
    row.at(dbReference<JobRecipient>(oid));
    row->state = static_cast<int1>(to);
    row->changed = dbDateTime::current();
    if (reason) row->reason = reason;
    row.update();
    ++changed;
  }
  theDatabase().commit();
  return changed;
}

// Failure texts are UTF-8, while the rows keep their reasons in the code page.
std::string inCodePage(const Failure& failure) { return codePage::fromUtf8(failure.text); }

// Failed, and any value that no case names, become failed.
RecipientState stateOf(BulkAnswer::Result result) {
  switch (result) {
    case BulkAnswer::Sent:
      return RecipientState::sent;
    case BulkAnswer::NoToken:
      return RecipientState::noToken;
    case BulkAnswer::Unregistered:
      return RecipientState::unregistered;
    case BulkAnswer::Unknown:
      return RecipientState::unknown;
    case BulkAnswer::Failed:
      break;
  }
  return RecipientState::failed;
}

// The journal of a run: the states of its recipients in the database.
class JobJournal : public BulkJournal {
 public:
  // It holds references: the counts are the run's Outcome counts, so what the journal counts is
  // what run() returns. The message, counts and progress must outlive the journal, as they do in
  // deliver.
  JobJournal(const BulkMessage& message, BulkCounts& counts, const BulkJobRun::Progress& progress)
      : message(message), counts(counts), progress(progress) {}

  // The pending changes go in first because commit() applies pending after the sends. If a queued
  // tokenFound for one of these recipients were applied after its row became "sending", it would
  // set the row back to tokenFound. One MsgRecord is stored per recipient, and the returned ids
  // follow the order of recipients. The commit at the end stores every row as "sending" before the
  // caller sends anything.
  std::vector<std::uint32_t> sending(const std::vector<const BulkRecipient*>& recipients) override {
    applyPending();  // a token found comes before the send
    std::vector<std::uint32_t> messageIds;
    dbCursor<JobRecipient> row(dbForUpdate);
    for (const BulkRecipient* recipient : recipients) {
      // The message as "Send Message" stores it; its id is the document's message_id.
      const MsgRecord stored{recipient->token.c_str(), message.msg.c_str(),     message.id.c_str(),
                             message.title.c_str(),    message.content.c_str(), message.imgurl.c_str(),
                             recipient->mobile.c_str()};
      const dbReference<MsgRecord> ref = insert(stored);
      messageIds.push_back(ref.getOid());
      change(row, recipient->key, RecipientState::sending, [&](JobRecipient& r) {
        r.gcm_token = recipient->token.c_str();
        r.message = ref;
      });
    }
    commit();
    return messageIds;
  }

  // This is only queued. The row changes at the next sending(), at idle() after batchDelay, or at
  // finish().
  void tokenFound(std::uint32_t key, const std::string& token) override {
    pending.push_back({key, RecipientState::tokenFound, token});
  }

  // For any result but Sent, answer.failure is dereferenced, so it must be set for those results.
  void answered(std::uint32_t key, BulkAnswer answer) override {
    pending.push_back(
        {key, stateOf(answer.result), answer.result == BulkAnswer::Sent ? answer.name : inCodePage(*answer.failure)});
  }

  // A batch waits at least batchDelay after the last commit. With the default 100 ms, answers that
  // come 30 ms after a commit are written at the first idle() call from 100 ms on.
  void idle() override {
    if (!pending.empty() && std::chrono::steady_clock::now() - lastCommit >= BulkJobRun::batchDelay) commit();
  }

  // Commits what is pending.
  void finish() {
    // When nothing is pending there is no commit, so there is no extra progress call with
    // unchanged counts.
    if (!pending.empty()) commit();
  }

 private:
  struct Change {
    // The recipient's row oid, which is the key BulkDelivery passes back.
    oid_t row;
    RecipientState state;
    std::string text;  // the token, the message's name, or the reason
  };

  // Moves one count from the row's old state to the new one. For waiting to sending, waiting loses
  // 1 and sending gains 1, while total gets -1 and +1 and so stays the same.
  template <class Set>
  void change(dbCursor<JobRecipient>& row, oid_t oid, RecipientState state, Set set) {
    row.at(dbReference<JobRecipient>(oid));
    counts.count(stateOf(*row.get()), -1);
    counts.count(state);
    row->state = static_cast<int1>(state);
    row->changed = dbDateTime::current();
    set(*row.get());
    row.update();
  }

  // A sent row gets the message's name and loses any earlier reason, such as one left from an
  // interrupted run. Every other answer state stores its reason text.
  void applyPending() {
    dbCursor<JobRecipient> row(dbForUpdate);
    for (const Change& c : pending) {
      change(row, c.row, c.state, [&c](JobRecipient& r) {
        if (c.state == RecipientState::tokenFound) {
          r.gcm_token = c.text.c_str();
        } else if (c.state == RecipientState::sent) {
          r.messageName = c.text.c_str();
          r.reason = "";
        } else {
          r.reason = c.text.c_str();
        }
      });
    }
    pending.clear();  // the rows hold their texts now
  }

  // Stores the pending changes with what the caller changed, in one commit.
  void commit() {
    // The pending rows are written in the same transaction as whatever the caller changed, such as
    // the rows sending() has just set.
    applyPending();
    theDatabase().commit();
    lastCommit = std::chrono::steady_clock::now();
    // This runs on the run's thread, with counts that include everything just committed.
    if (progress) progress(counts);
  }

  const BulkMessage& message;
  BulkCounts& counts;
  const BulkJobRun::Progress& progress;
  std::vector<Change> pending;
  // This starts at construction, so the first batch waits batchDelay from the journal's creation.
  std::chrono::steady_clock::time_point lastCommit = std::chrono::steady_clock::now();
};

// The reason stored on rows found still "sending" at the start of a run. It is UTF-8, and deliver
// converts it to the code page before storing it.
const char* const interruptedReason =
    "傳送時程式中斷 (當機、停電或被關閉)，訊息已經送出，但沒有記下 FCM 的回覆：不知道手機是否收到。\n"
    "請確認手機是否收到，再決定重送或放棄。";

}  // namespace

namespace {

struct StateNames {
  const char* name;  // for a program to read
  const char* text;  // for the operator
};

// By the states' values.
constexpr StateNames stateNames[] = {
    {"waiting", "等待傳送"},
    {"token-found", "已取得 token"},
    {"sending", "傳送中"},
    {"sent", "已送出"},
    {"failed", "失敗"},
    {"no-token", "沒有 token"},
    {"unregistered", "token 已失效"},
    {"unknown", "結果不明"},
    {"dropped", "已放棄"},
};

// A state no build wrote (a damaged row) has no name.
const StateNames& namesOf(RecipientState state) {
  // The state's value indexes the nine entries in their order. A stored value of 9 or more gets
  // the empty pair.
  static constexpr StateNames none{"", ""};
  const auto index = static_cast<size_t>(state);
  return index < std::size(stateNames) ? stateNames[index] : none;
}

}  // namespace

const char* stateName(RecipientState state) { return namesOf(state).name; }

const char* stateText(RecipientState state) { return namesOf(state).text; }

// The 32-byte buffer holds the 19 characters of the longer format. A negative stamp, or a failing
// localtime_r, leaves the text empty.
std::string jobTimeText(std::time_t when, bool seconds) {
  char text[32] = "";
  std::tm local{};
  if (when >= 0 && localtime_r(&when, &local))
    std::strftime(text, sizeof text, seconds ? "%Y/%m/%d %H:%M:%S" : "%Y/%m/%d %H:%M", &local);
  return text;
}

// A by of -1 takes a row out of its group. tokenFound counts as waiting, and noToken and
// unregistered count as failed. A value outside the enum changes total alone.
void BulkCounts::count(RecipientState state, int by) {
  switch (state) {
    case RecipientState::waiting:
    case RecipientState::tokenFound:
      waiting += by;
      break;
    case RecipientState::sending:
      sending += by;
      break;
    case RecipientState::sent:
      sent += by;
      break;
    case RecipientState::failed:
    case RecipientState::noToken:
    case RecipientState::unregistered:
      failed += by;
      break;
    case RecipientState::unknown:
      unknown += by;
      break;
    case RecipientState::dropped:
      dropped += by;
      break;
  }
  total += by;
}

// Only answers since this pace was made count, where an answer is anything neither waiting nor
// sending. For example, starting at 1000 total with 100 answered, and 500 remaining 2 s later,
// that is 400 answers over 2 s, or 200 a second. It gives 0 before any time has passed or any
// answer has come.
double BulkPace::rate(const BulkCounts& now) const {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const int answered = now.total - now.remaining() - answeredAtStart;
  return elapsed.count() > 0 && answered > 0 ? answered / elapsed.count() : 0;
}

// The rate is rounded to the nearest whole number, and the time is nearly rounded up. For 877 left
// at 480 a second, 877/480 ≈ 1.83, plus 0.999 is 2.83, which is cut to 2. The estimate is shown
// only while a rate exists and recipients remain.
std::string BulkPace::text(const BulkCounts& now) const {
  std::string text = "已送出 " + std::to_string(now.sent) + "，失敗 " + std::to_string(now.failed) + "，結果不明 " +
                     std::to_string(now.unknown) + "，剩下 " + std::to_string(now.remaining());
  const double perSecond = rate(now);
  if (perSecond > 0 && now.remaining() > 0) {
    text += "；每秒 " + std::to_string(static_cast<long>(perSecond + 0.5)) + " 則，約需 " +
            std::to_string(static_cast<long>(now.remaining() / perSecond + 0.999)) + " 秒";
  }
  return text;
}

// The numbers go in as given, with no check here for duplicates; an empty list makes a job with no
// recipients. The job row and all its recipient rows are stored in one commit.
oid_t createBulkJob(const BulkMessage& message, const std::vector<std::string>& numbers, const std::string& source) {
  const BulkJob job{
      message.id.c_str(),     message.msg.c_str(), message.title.c_str(), message.content.c_str(),
      message.imgurl.c_str(), source.c_str(),      dbDateTime::current(), static_cast<int4>(numbers.size())};
  const dbReference<BulkJob> ref = insert(job);
  for (const std::string& number : numbers)
    insert(JobRecipient{
        ref, number.c_str(), "", static_cast<int1>(RecipientState::waiting), "", "", {}, dbDateTime::current()});
  theDatabase().commit();
  return ref.getOid();
}

// Every recipient row is matched against every listed job, so the work is jobs times recipients. A
// recipient whose job is not listed is not counted.
std::vector<BulkJobInfo> listBulkJobs() {
  std::vector<BulkJobInfo> jobs;
  {
    dbCursor<BulkJob> rows;
    if (rows.select() > 0) {
      do {
        jobs.push_back({rows.currentId(),
                        {rows->id, rows->msg, rows->title, rows->content, rows->imgurl},
                        rows->source,
                        rows->created.stamp,
                        {}});
      } while (rows.next());
    }
  }
  {
    dbCursor<JobRecipient> rows;
    if (rows.select() > 0) {
      do {
        for (BulkJobInfo& job : jobs)
          if (job.job == rows->job.getOid()) job.counts.count(stateOf(*rows.get()));
      } while (rows.next());
    }
  }
  theDatabase().commit();
  return jobs;
}

std::optional<BulkJobInfo> findBulkJob(oid_t job) {
  std::optional<BulkJobInfo> info = jobInfo(job);
  if (info) info->counts = countsOf(job);
  theDatabase().commit();
  return info;
}

// The mobile and messageName fields are copied as they are stored, while reason stays in the code
// page.
std::vector<RecipientRow> recipientsOf(oid_t job) {
  std::vector<RecipientRow> list;
  {
    dbCursor<JobRecipient> rows;
    forEachRecipient(rows, job, [&](dbCursor<JobRecipient>& row) {
      list.push_back({row->mobile, stateOf(*row.get()), row->messageName, row->reason, row->changed.stamp});
    });
  }
  theDatabase().commit();
  return list;
}

// The claim is held while the rows change, so a run in another process cannot be changed under it.
// The claim is released on return, before any new run. Resetting the reason to "" and the state to
// tokenFound makes the next run send again with the token already stored. take() throws when the
// lock file cannot be opened.
int resendUnknown(oid_t job) {
  const auto claim = BulkJobClaim::take(job);
  // Their tokens were found before they were sent.
  return claim ? changeAll(job, RecipientState::unknown, RecipientState::tokenFound, "") : -1;
}

// With a null reason, the dropped rows keep the reason they had as unknown.
int dropUnknown(oid_t job) {
  const auto claim = BulkJobClaim::take(job);
  return claim ? changeAll(job, RecipientState::unknown, RecipientState::dropped) : -1;
}

// Exceptions other than ServiceAccountError propagate. A non-empty return is meant to be shown as
// it is.
std::string bulkSettingsProblem(const BulkServices& services) {
  if (services.fcm.serviceAccountKey.empty())
    return "大量傳送需要服務帳戶金鑰 (FCM HTTP v1)。\n"
           "請按 F9 (系統設定) 選擇金鑰檔。";
  try {
    parseServiceAccount(services.fcm.serviceAccountKey);
  } catch (const ServiceAccountError& error) {
    return std::string("服務帳戶金鑰無法使用：") + error.what() + "\n請按 F9 (系統設定) 重新選擇金鑰檔。";
  }
  return {};
}

// The lock file sits beside the database, and each job locks the one byte at its own oid. Claims
// on different jobs therefore never meet. F_OFD_SETLK does not wait, and any failure, not only a
// lock held elsewhere, returns none. The descriptor passes to the claim, and O_CLOEXEC keeps it
// out of child processes.
std::unique_ptr<BulkJobClaim> BulkJobClaim::take(oid_t job) {
  const std::string path = theDatabase().filePath() + ".jobs";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
  // An open file description's lock: another process, or another claim of
  // this one, is refused; the system drops it with the process.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(job);
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<BulkJobClaim>(new BulkJobClaim(fd));
}

// Closing the claim's descriptor releases its byte lock.
BulkJobClaim::~BulkJobClaim() { close(fd_); }

// The claim is taken before anything is written, so a busy job is left untouched. On an exception
// the rollback drops anything not committed. Rows left "sending" become unknown at the next run.
BulkJobRun::Outcome BulkJobRun::run(const Progress& progress) {
  ThreadAttachment attachment;
  const auto claim = BulkJobClaim::take(job_);
  if (!claim) return {Outcome::busy};
  try {
    Outcome outcome = deliver(progress);
    theDatabase().commit();
    return outcome;
  } catch (...) {
    theDatabase().rollback();
    throw;
  }
}

// The flag is set before the lock. A cancel that comes before delivery_ is set is seen by
// deliver's check under the same mutex. One that comes after reaches the delivery itself.
void BulkJobRun::cancel() {
  cancelled_ = true;
  std::lock_guard<std::mutex> guard(mutex_);
  if (delivery_) delivery_->cancel();
}

BulkJobRun::Outcome BulkJobRun::deliver(const Progress& progress) {
  // What an interruption left: requests whose answers were never stored.
  changeAll(job_, RecipientState::sending, RecipientState::unknown, codePage::fromUtf8(interruptedReason).c_str());
  // Read after the change above, so the counts include the rows just made unknown.
  const std::optional<BulkJobInfo> job = findBulkJob(job_);
  if (!job) return {Outcome::noJob};
  Outcome outcome{Outcome::finished, job->counts};
  std::vector<BulkRecipient> recipients;
  {
    dbCursor<JobRecipient> rows;
    forEachRecipient(rows, job_, [&](dbCursor<JobRecipient>& row) {
      const RecipientState state = stateOf(*row.get());
      // A tokenFound row goes out with its stored token, while a waiting row has an empty token
      // for the delivery to fill.
      if (state == RecipientState::waiting || state == RecipientState::tokenFound)
        recipients.push_back({row.currentId(), row->mobile, state == RecipientState::tokenFound ? row->gcm_token : ""});
    });
  }
  theDatabase().commit();
  // With nothing waiting, the run finishes without calling the vendor service.
  if (recipients.empty()) return outcome;
  if (cancelled_) return {Outcome::cancelled, outcome.counts};

  // The operator's account, once for the run, as "Send Message" checks it.
  std::string reply;
  try {
    reply = VendorService(services_.vendor).checkShop(job->message.id);
  } catch (const NetError& error) {
    // Nothing has been sent at this point, so the waiting rows stay waiting for a later run.
    return {Outcome::halted, outcome.counts, describeFailure(Service::Vendor, error)};
  }
  if (!VendorService::isAccepted(reply))
    return {Outcome::refused, outcome.counts,
            Failure{FailureKind::Refused,
                    "廠商服務不接受 id「" + codePage::toUtf8(job->message.id) + "」：" + codePage::toUtf8(reply) +
                        "\n請檢查 id，再傳送一次。",
                    "checkShop replied: " + reply}};

  const BulkMessage& m = job->message;
  // The token is left empty because each recipient brings its own.
  BulkDelivery delivery(services_, GcmMessage{"", m.msg, m.id, m.title, m.content, m.imgurl});
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (cancelled_) return {Outcome::cancelled, outcome.counts};
    delivery_ = &delivery;
  }
  // cancel() reaches the delivery while it runs, and never after.
  struct Unpublish {
    BulkJobRun& run;
    ~Unpublish() {
      std::lock_guard<std::mutex> guard(run.mutex_);
      run.delivery_ = nullptr;
    }
  } unpublish{*this};
  JobJournal journal(m, outcome.counts, progress);
  const BulkDelivery::End end = delivery.run(std::move(recipients), journal);
  // Commits the answers that came after the last idle commit.
  journal.finish();
  if (end.cancelled) outcome.end = Outcome::cancelled;
  // When both are set, halted wins over cancelled.
  if (end.halted) {
    outcome.end = Outcome::halted;
    outcome.failure = end.halted;
  }
  return outcome;
}
