/*
 * Runs `torvik send`: runSendCommand checks the arguments after "send" and their combinations,
 * then a SendCommand opens the database and either lists jobs or results, or loads the settings
 * and secrets, resumes or creates a bulk job, and runs it with a BulkJobRun. All user text is
 * built in UTF-8 and converted to the locale's character set only when written, with errors on
 * stderr. Output takes two forms: readable text when stdout is a terminal, otherwise tab-separated
 * lines for a script. A SignalCanceller, built before anything else, turns SIGINT, SIGTERM and
 * SIGHUP into a cancel of whichever run is being watched.
 */
#include "app/send_command.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/bulk_job.h"
#include "app/program.h"
#include "app/recipient_list.h"
#include "app/tables/tables.h"
#include "engine/query/cursor.h"
#include "wrapper/code_page.h"

namespace {

// Text for the user, in the locale's character set.
void say(FILE* stream, const std::string& utf8) {
  // Text is converted only at the point of output; the flush makes a progress line appear at once
  // and keeps stdout and stderr lines in the order they were said.
  const std::string text = codePage::fromUtf8(utf8);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Every error carries the "torvik send: " prefix and goes to stderr, so stdout holds nothing but
// the lines a script parses.
void fail(const std::string& utf8) { say(stderr, "torvik send: " + utf8 + "\n"); }

// A text for one field of a line: tabs and line breaks become blanks.
std::string field(std::string text) {
  // A tab or line break inside a value would add a column or a line to the output; "a\tb\nc"
  // becomes "a b c".
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

struct Arguments {
  std::map<std::string, std::string> values;  // option -> value ("" for a flag)
  std::string problem;                        // UTF-8; empty when they read
};

// The bool in the table says whether the option takes the next argument as its value. Parsing
// stops at the first unknown, repeated or value-less option, so ["--to"] gives "--to 後面要有值".
// Values stay in the locale's code page; only the unknown argument is converted for its message.
Arguments readArguments(const std::vector<std::string>& arguments) {
  static const std::map<std::string, bool> options = {
      {"--to", true},           {"--title", true},           {"--content", true},
      {"--content-file", true}, {"--image", true},           {"--id", true},
      {"--resume", true},       {"--resend-unknown", false}, {"--drop-unknown", false},
      {"--jobs", false},        {"--results", true},         {"--help", false}};
  Arguments read;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const auto option = options.find(arguments[i]);
    if (option == options.end()) {
      read.problem = "不認得的參數「" + codePage::toUtf8(arguments[i]) + "」。";
      return read;
    }
    if (read.values.count(option->first)) {
      read.problem = option->first + " 只能給一次。";
      return read;
    }
    if (option->second && i + 1 >= arguments.size()) {
      read.problem = option->first + " 後面要有值。";
      return read;
    }
    // The ++i consumes the value even when it looks like an option: "--title --jobs" makes
    // "--jobs" the title.
    read.values[option->first] = option->second ? arguments[++i] : "";
  }
  return read;
}

// A job number as typed; none when it is none.
std::optional<oid_t> jobNumber(const std::string& text) {
  // Only plain digits pass, so an empty text, a sign, a blank or "12a" gives none, and at most
  // nine digits keep std::stoul from throwing on out-of-range input.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<oid_t>(std::stoul(text));
}

// A text file's contents in the code page, lines joined by CR LF as the
// window's content box joins them.
std::optional<std::string> contentFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  // UTF-8 where it reads as UTF-8, else the code page.
  std::string text = codePage::isUtf8(bytes.str()) ? codePage::fromUtf8(bytes.str()) : bytes.str();
  std::string joined;
  for (size_t i = 0; i < text.size(); ++i) {
    // A bare LF gets a CR in front of it while an existing CR LF is kept, so "a\nb\r\n" becomes
    // "a\r\nb\r\n"; a lone CR is left as it is.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) joined += '\r';
    joined += text[i];
  }
  while (joined.size() >= 2 && joined.compare(joined.size() - 2, 2, "\r\n") == 0) joined.resize(joined.size() - 2);
  return joined;
}

// The operator's id of the last stored message, as the window shows it at
// its start; "1" when there is none.
std::string lastOperatorId() {
  std::string id = "1";
  {
    // The cursor lives in its own block so that it is gone before the commit ends the transaction
    // its select opened.
    dbCursor<MsgRecord> messages;
    if (messages.select() > 0) id = messages.last()->id;
  }
  theDatabase().commit();
  return id;
}

// Signals cancel the run, on a thread of their own, so that a signal never
// lands inside the work.
class SignalCanceller {
 public:
  // The four signals are blocked in the calling thread before the waiter starts, and threads
  // created later inherit that mask, so the signals reach only sigwait and never interrupt the
  // work. SIGUSR1 serves only to wake the waiter when the canceller is destroyed.
  SignalCanceller() {
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    waiter = std::thread([this] {
      for (;;) {
        int signal = 0;
        sigwait(&set, &signal);
        // A SIGUSR1 sent from outside while the canceller is still in use is ignored.
        if (signal == SIGUSR1 && ending) return;
        if (signal == SIGUSR1) continue;
        // The flag is set before the lock so that a run watched later is still cancelled. The
        // mutex prevents send from clearing or swapping the run in the middle of a cancel() call.
        received = true;
        std::lock_guard<std::mutex> guard(mutex);
        if (run) run->cancel();
      }
    });
  }
  // ending is set before the wake-up so the waiter returns instead of looping. The mask from
  // before construction is restored only after the join.
  ~SignalCanceller() {
    ending = true;
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // The run that a signal cancels; null for none.
  void watch(BulkJobRun* current) {
    std::lock_guard<std::mutex> guard(mutex);
    run = current;
    if (run && received) run->cancel();
  }
  // Not read by the code shown here; the run's own outcome reports a cancel.
  bool signalled() const { return received; }

 private:
  sigset_t set{}, previous{};
  std::thread waiter;
  std::atomic<bool> ending{false};
  std::atomic<bool> received{false};
  std::mutex mutex;
  BulkJobRun* run = nullptr;
};

// Does one invocation against the open database. The terminal flag, read once from stdout, selects
// between readable and tab-separated output everywhere. setup is held by reference and must
// outlive the command.
class SendCommand {
 public:
  SendCommand(const Arguments& arguments, const SendCommandSetup& setup)
      : values(arguments.values), setup(setup), terminal(isatty(STDOUT_FILENO) == 1) {}

  int run();

 private:
  bool has(const char* option) const { return values.count(option) > 0; }
  const std::string& value(const char* option) const { return values.at(option); }

  int listJobs();
  int listResults(oid_t job);
  // A new job from the options; none (after saying why) on bad input.
  std::optional<oid_t> newJob();
  int send(oid_t job, const BulkServices& services);
  void showProgress(const BulkCounts& counts, const BulkPace& pace, bool last);

  // Before anything starts a thread: every thread of the process blocks the signals.
  SignalCanceller signals;
  std::map<std::string, std::string> values;
  const SendCommandSetup& setup;
  bool terminal;
  // The zero time point makes the first progress report appear at once.
  std::chrono::steady_clock::time_point lastShown{};
};

int SendCommand::run() {
  ardonDatabase& database = theDatabase();
  database.allowColumnRemoval = true;
  if (!database.open(setup.databaseName.c_str())) {
    fail("資料庫開啟錯誤：無法開啟工作資料夾中的資料庫 " + setup.databaseName + ".rvd。");
    return sendUnavailable;
  }
  // Each return after a successful open, including the early listing ones, closes the database
  // through this guard's destructor.
  struct Closing {
    ~Closing() { theDatabase().close(); }
  } closing;
  // --jobs takes precedence over every other option, then --results; neither needs the settings or
  // the secret store.
  if (has("--jobs")) return listJobs();
  if (has("--results")) {
    const auto job = jobNumber(value("--results"));
    if (!job || !findBulkJob(*job)) {
      fail("沒有編號「" + codePage::toUtf8(value("--results")) + "」的傳送工作；--jobs 列出所有工作。");
      return sendBadInput;
    }
    return listResults(*job);
  }

  const std::unique_ptr<SecretStore> secrets = setup.secretStore();
  const SystemSettings settings = loadSystemSettings(*secrets);
  // A secret the store did not give is only reported here; whether sending can go ahead is decided
  // by bulkSettingsProblem below.
  if (!settings.unavailableNotice.empty()) fail(settings.unavailableNotice);
  const ServiceConfigs configs = withSettings(setup.services, settings);
  const BulkServices services{configs.vendor, configs.fcm, setup.clock, setup.limits};

  std::optional<oid_t> job;
  if (has("--resume")) {
    job = jobNumber(value("--resume"));
    if (!job || !findBulkJob(*job)) {
      fail("沒有編號「" + codePage::toUtf8(value("--resume")) + "」的傳送工作；--jobs 列出所有工作。");
      return sendBadInput;
    }
    if (has("--resend-unknown") || has("--drop-unknown")) {
      // A negative count means another process is sending the job, so nothing was changed.
      const int changed = has("--resend-unknown") ? resendUnknown(*job) : dropUnknown(*job);
      if (changed < 0) {
        fail("傳送工作 " + std::to_string(*job) + " 正在另一個程式中傳送，請等它結束。");
        return sendUnavailable;
      }
    }
  }
  // The settings are checked for resumed and new jobs alike, and before newJob, so bad settings
  // never leave a new job behind.
  if (const std::string problem = bulkSettingsProblem(services); !problem.empty()) {
    fail(problem);
    return sendBadInput;
  }
  // With --resume the job is already set, so --to, --title and the content options are not looked
  // at.
  if (!job) job = newJob();
  if (!job) return sendBadInput;
  return send(*job, services);
}

int SendCommand::listJobs() {
  for (const BulkJobInfo& job : listBulkJobs()) {
    say(stdout, "job\t" + std::to_string(job.job) + "\t" + jobTimeText(job.created) + "\t" +
                    std::to_string(job.counts.total) + "\t" + std::to_string(job.counts.sent) + "\t" +
                    std::to_string(job.counts.failed) + "\t" + std::to_string(job.counts.unknown) + "\t" +
                    std::to_string(job.counts.remaining()) + "\t" + field(codePage::toUtf8(job.message.title)) + "\n");
  }
  return sendAllSent;
}

int SendCommand::listResults(oid_t job) {
  for (const RecipientRow& row : recipientsOf(job)) {
    // A sent recipient shows the message name, which is already UTF-8; any other state shows its
    // reason, converted from the code page.
    const std::string detail = row.state == RecipientState::sent ? row.messageName : codePage::toUtf8(row.reason);
    say(stdout, "result\t" + row.mobile + "\t" + stateName(row.state) + "\t" + field(detail) + "\n");
  }
  return sendAllSent;
}

std::optional<oid_t> SendCommand::newJob() {
  // has("--content") == has("--content-file") rejects both giving both and giving neither.
  if (!has("--to") || !has("--title") || has("--content") == has("--content-file")) {
    fail("要有 --to、--title，以及 --content 或 --content-file 其中之一 (--help 說明用法)。");
    return std::nullopt;
  }
  RecipientList list;
  try {
    list = readRecipientFile(value("--to"));
  } catch (const RecipientFileError& error) {
    fail(error.what());
    return std::nullopt;
  }
  std::string content = has("--content") ? value("--content") : "";
  if (has("--content-file")) {
    const auto text = contentFile(value("--content-file"));
    if (!text) {
      fail("無法讀取內容檔「" + codePage::toUtf8(value("--content-file")) + "」。");
      return std::nullopt;
    }
    content = *text;
  }
  // The left-out numbers are reported before the empty check, so the user can see why a list came
  // out empty. On a terminal they go to stderr as readable text; otherwise they go to stdout as
  // left-out lines.
  for (const LeftOutNumber& number : list.leftOut) {
    if (terminal)
      say(stderr,
          "第 " + std::to_string(number.line) + " 行「" + number.text + "」沒有列入：" + field(number.problem) + "\n");
    else
      say(stdout,
          "left-out\t" + std::to_string(number.line) + "\t" + field(number.text) + "\t" + field(number.problem) + "\n");
  }
  if (list.numbers.empty()) {
    fail("「" + codePage::toUtf8(value("--to")) + "」裡沒有可以傳送的手機號碼，沒有傳送任何訊息。");
    return std::nullopt;
  }
  const BulkMessage message{has("--id") ? value("--id") : lastOperatorId(), "", value("--title"), content,
                            has("--image") ? value("--image") : ""};
  return createBulkJob(message, list.numbers, value("--to"));
}

void SendCommand::showProgress(const BulkCounts& counts, const BulkPace& pace, bool last) {
  const auto now = std::chrono::steady_clock::now();
  // Reports are throttled to one per 200 ms on a terminal and one per second otherwise, and the
  // last one is always shown. On a terminal, calls at 0, 150 and 300 ms show only the first and
  // the third.
  if (!last && now - lastShown < std::chrono::milliseconds(terminal ? 200 : 1000)) return;
  lastShown = now;
  if (terminal) {
    // \r returns to the line's start and ESC [K clears the rest, so the single line is rewritten
    // in place; only the last report ends it.
    say(stdout, "\r\x1b[K" + pace.text(counts) + (last ? "\n" : ""));
  } else {
    say(stdout, "progress\t" + std::to_string(counts.sent) + "\t" + std::to_string(counts.failed) + "\t" +
                    std::to_string(counts.unknown) + "\t" + std::to_string(counts.remaining()) + "\n");
  }
}

int SendCommand::send(oid_t job, const BulkServices& services) {
  // The job is known to exist here: run checked it for --resume, and newJob has just created it.
  const BulkCounts atStart = findBulkJob(job)->counts;
  if (terminal)
    say(stdout, "傳送工作 " + std::to_string(job) + "：" + std::to_string(atStart.total) + " 個手機號碼。\n");
  else
    say(stdout, "job\t" + std::to_string(job) + "\t" + std::to_string(atStart.total) + "\n");
  const BulkPace pace(atStart);
  BulkJobRun run(job, services);
  signals.watch(&run);
  const BulkJobRun::Outcome outcome = run.run([&](const BulkCounts& counts) { showProgress(counts, pace, false); });
  signals.watch(nullptr);
  // When another process holds the job, this run's counts are not used, and the counts read at the
  // start are reported.
  const BulkCounts& counts = outcome.end == BulkJobRun::Outcome::busy ? atStart : outcome.counts;
  showProgress(counts, pace, true);
  // For a script, the result lines come after the last progress line and before the end line.
  if (!terminal) listResults(job);

  int status = sendAllSent;
  std::string word = "sent";
  switch (outcome.end) {
    case BulkJobRun::Outcome::busy:
      fail("傳送工作 " + std::to_string(job) + " 正在另一個程式中傳送，請等它結束。");
      status = sendUnavailable;
      word = "busy";
      break;
    // No message is said here; the exit status alone reports it.
    case BulkJobRun::Outcome::noJob:
      status = sendBadInput;
      word = "no-job";
      break;
    case BulkJobRun::Outcome::refused:
      fail(outcome.failure->text);
      status = sendBadInput;
      word = "refused";
      break;
    case BulkJobRun::Outcome::halted:
      fail(outcome.failure->text + "\n" + outcome.failure->detail);
      fail("之後可以用 torvik send --resume " + std::to_string(job) + " 接著傳送。");
      status = sendInterrupted;
      word = "halted";
      break;
    case BulkJobRun::Outcome::cancelled:
      fail("傳送已取消；之後可以用 torvik send --resume " + std::to_string(job) + " 接著傳送。");
      status = sendInterrupted;
      word = "cancelled";
      break;
    case BulkJobRun::Outcome::finished:
      // A finished job exits with status 1 when anyone was not sent. The unknown ones also get a
      // note on how to settle them with --resume.
      if (counts.sent != counts.total) {
        status = sendNotAllSent;
        word = "not-all-sent";
      }
      if (counts.unknown > 0)
        fail(std::to_string(counts.unknown) + " 個手機號碼結果不明：確認後用 --resume " + std::to_string(job) +
             " --resend-unknown 重送，或 --drop-unknown 放棄。");
      break;
  }
  if (!terminal)
    say(stdout, "end\t" + word + "\t" + std::to_string(counts.sent) + "\t" + std::to_string(counts.failed) + "\t" +
                    std::to_string(counts.unknown) + "\t" + std::to_string(counts.remaining()) + "\n");
  return status;
}

}  // namespace

std::string sendHelpText() {
  return "用法：\n"
         "  torvik send --to 檔案 --title 標題 (--content 內容 | --content-file 檔案) [--image 圖片位址] [--id 帳號]\n"
         "  torvik send --resume 工作編號 [--resend-unknown | --drop-unknown]\n"
         "  torvik send --jobs\n"
         "  torvik send --results 工作編號\n"
         "\n"
         "把一則訊息傳給多個手機號碼：與視窗的「大量傳送」是同一個工作，使用工作資料夾中的資料庫 Torvik.rvd\n"
         "和系統設定 (F9) 的服務帳戶金鑰、廠商服務位址與密碼。\n"
         "\n"
         "  --to 檔案            手機號碼：每行一個的文字檔，或第一欄是手機號碼的 .csv 或 .xlsx 檔\n"
         "                       (格式不對或重複的號碼會列出並略過)\n"
         "  --title 標題         訊息標題\n"
         "  --content 內容       訊息內容 (可以有 HTML)；或 --content-file 檔案\n"
         "  --image 圖片位址     圖片位址 (imgurl)\n"
         "  --id 帳號            廠商帳號 id，預設為最後一則訊息的 id\n"
         "  --resume 工作編號    接著傳送中斷的工作：只傳給還在等待的號碼\n"
         "  --resend-unknown     (與 --resume 一起) 結果不明的號碼再傳一次\n"
         "  --drop-unknown       (與 --resume 一起) 結果不明的號碼放棄不傳\n"
         "  --jobs               列出所有傳送工作\n"
         "  --results 工作編號   列出工作中每個號碼的結果\n"
         "\n"
         "在終端機上顯示一行進度；輸出不是終端機時，每行是以 tab 分隔的欄位：\n"
         "  job <工作編號> <號碼數>\n"
         "  left-out <行號> <文字> <原因>\n"
         "  progress <已送出> <失敗> <結果不明> <剩下>\n"
         "  result <手機號碼> <sent|failed|no-token|unregistered|unknown|dropped|waiting|token-found> "
         "<訊息名稱或原因>\n"
         "  end <sent|not-all-sent|cancelled|halted|refused|busy> <已送出> <失敗> <結果不明> <剩下>\n"
         "--jobs 的每行：job <編號> <建立時間> <號碼數> <已送出> <失敗> <結果不明> <剩下> <標題>\n"
         "\n"
         "Ctrl+C (SIGINT)、SIGTERM 或 SIGHUP 立即取消：已送出但還沒有回覆的號碼記為結果不明。\n"
         "\n"
         "結束狀態：\n"
         "  0  每個號碼都已送出\n"
         "  1  工作已完成，但有號碼沒有送出 (失敗、沒有 token、token 已失效、結果不明、已放棄)\n"
         "  2  輸入有誤，沒有傳送：參數、空的或無法讀取的清單、缺少設定、沒有這個工作、帳號不被接受\n"
         "  3  被中斷 (取消，或每個要求都會遇到的錯誤)：可以用 --resume 接著傳送\n"
         "  4  資料庫無法開啟，或這個工作正在另一個程式中傳送\n";
}

// The checks run in a fixed order: a parse problem, then --help (which wins even over other
// options), then no arguments at all, then the --resend-unknown/--drop-unknown rules. Only then
// are the database and the signals touched.
int runSendCommand(const std::vector<std::string>& arguments, const SendCommandSetup& setup) {
  const Arguments read = readArguments(arguments);
  if (!read.problem.empty()) {
    fail(read.problem + "\n" + sendHelpText());
    return sendBadInput;
  }
  if (read.values.count("--help")) {
    say(stdout, sendHelpText());
    return sendAllSent;
  }
  if (arguments.empty()) {
    fail("要有參數。\n" + sendHelpText());
    return sendBadInput;
  }
  // "--resume 3 --resend-unknown --drop-unknown" and "--drop-unknown" without --resume are both
  // rejected.
  const bool unknownOnes = read.values.count("--resend-unknown") || read.values.count("--drop-unknown");
  if (unknownOnes && (!read.values.count("--resume") ||
                      (read.values.count("--resend-unknown") && read.values.count("--drop-unknown")))) {
    fail("--resend-unknown 或 --drop-unknown 要與 --resume 一起用，兩者只能選一個。");
    return sendBadInput;
  }
  // Constructing SendCommand here is the point where the signals start being blocked; they are
  // unblocked again when the temporary is destroyed after run returns.
  return SendCommand(read, setup).run();
}
