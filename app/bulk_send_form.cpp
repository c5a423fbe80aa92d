/*
 * Lets the operator compose a message and a list of numbers, turn them into a bulk job, run it on
 * a worker thread, and follow each recipient's state. Typed numbers are read 300 ms after the last
 * keystroke, and a file replaces the list. Start stores the job, then runJob creates a BulkJobRun
 * and a QThread whose progress and outcome are posted back to the window's thread. finished()
 * joins the thread and rebuilds the lists from the database. job is 0 for a new job. shownInfo,
 * list/source and run/worker/pace are the state that showJob, updateActions and the handlers
 * share. A running thread is cancelled and joined before the window closes.
 */
#include "app/bulk_send_form.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "app/controls.h"
#include "app/report/box_label.h"
#include "app/report/file_dialog.h"
#include "app/report/report_grid.h"
#include "app/report_window.h"
#include "app/yes_no_form.h"
#include "wrapper/code_page.h"

namespace {

// For texts already in UTF-8; code-page texts go through fromAnsi instead.
QString utf8(const std::string& text) { return QString::fromStdString(text); }

// The first line of a text (the cause, without what to do).
QString firstLine(const QString& text) { return text.section(QLatin1Char('\n'), 0, 0); }

// The two-argument arg fills %2 and %3 together. For a job 12 with 3 of 10 sent, it reads "#12
// <time>  <title> (… 3 / 10)".
QString jobCaption(const BulkJobInfo& info) {
  return QStringLiteral("#%1  %2  %3 (已送出 %4 / %5)")
      .arg(info.job)
      .arg(utf8(jobTimeText(info.created)), fromAnsi(info.message.title))
      .arg(info.counts.sent)
      .arg(info.counts.total);
}

// A job with nothing remaining still counts as unfinished while it has unknown recipients.
bool unfinished(const BulkCounts& counts) { return counts.remaining() > 0 || counts.unknown > 0; }

}  // namespace

TBulkSendForm::TBulkSendForm(QWidget* owner, BulkServices services, BulkMessage message)
    : TForm(owner), services(std::move(services)), message(std::move(message)) {
  setWindowTitle(QStringLiteral("大量傳送"));
  resize(1000, 700);
  setResizable(QSize(800, 560));

  // Start, resume, resend, drop, file and print check their action's enabled state again in their
  // handlers. A key that reaches a disabled action therefore does nothing.
  startAction = newAction(
      "startAction", QStringLiteral("開始傳送 F2"), Qt::Key_F2, [this] { startActionExecute(); },
      QStringLiteral("把訊息傳給清單中的手機號碼"));
  stopAction = newAction(
      "stopAction", QStringLiteral("停止 F3"), Qt::Key_F3, [this] { stopActionExecute(); },
      QStringLiteral("立即停止；之後可以繼續傳送"));
  resumeAction = newAction(
      "resumeAction", QStringLiteral("繼續傳送 F5"), Qt::Key_F5, [this] { resumeActionExecute(); },
      QStringLiteral("傳給這個工作中還在等待的號碼"));
  resendAction = newAction(
      "resendAction", QStringLiteral("重送不明 F6"), Qt::Key_F6, [this] { resendActionExecute(); },
      QStringLiteral("結果不明的號碼再傳一次"));
  dropAction = newAction(
      "dropAction", QStringLiteral("放棄不明 F7"), Qt::Key_F7, [this] { dropActionExecute(); },
      QStringLiteral("結果不明的號碼不再傳送"));
  fileAction = newAction(
      "fileAction", QStringLiteral("讀取檔案 F8"), Qt::Key_F8, [this] { fileActionExecute(); },
      QStringLiteral("從文字檔、.csv 或 .xlsx 檔讀取手機號碼"));
  printAction = newAction(
      "printAction", QStringLiteral("列印 F11"), Qt::Key_F11, [this] { printActionExecute(); },
      QStringLiteral("列印或匯出傳送結果"));
  closeAction = newAction("closeAction", QStringLiteral("關閉 Esc"), Qt::Key_Escape, [this] { closeActionExecute(); });
  actionPanel = newActionPanel({{&startButton, startAction},
                                {&stopButton, stopAction},
                                {&resumeButton, resumeAction},
                                {&resendButton, resendAction},
                                {&dropButton, dropAction},
                                {&fileButton, fileAction},
                                {&printButton, printAction},
                                {&closeButton, closeAction}},
                               QSize(104, 44), Align::Left);

  jobList = new QComboBox;
  jobList->setObjectName(QStringLiteral("jobList"));
  auto* jobRow = new QHBoxLayout;
  jobRow->addWidget(boxLabel(QStringLiteral("傳送工作:"), jobList));
  jobRow->addWidget(jobList, 1);

  numbers = new QPlainTextEdit;
  numbers->setObjectName(QStringLiteral("numbers"));
  numbers->setTabChangesFocus(true);
  numbersSummary = new QLabel;
  numbersSummary->setObjectName(QStringLiteral("numbersSummary"));
  numbersSummary->setWordWrap(true);
  leftOutList = new QListWidget;
  leftOutList->setObjectName(QStringLiteral("leftOutList"));
  leftOutList->setAccessibleName(QStringLiteral("略過的號碼"));
  leftOutList->setWordWrap(true);
  leftOutList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* listSide = new QVBoxLayout;
  listSide->addWidget(boxLabel(QStringLiteral("手機號碼 (每行一個):"), numbers));
  listSide->addWidget(numbers, 3);
  listSide->addWidget(numbersSummary);
  listSide->addWidget(boxLabel(QStringLiteral("略過的號碼:"), leftOutList));
  listSide->addWidget(leftOutList, 2);

  title = new TALEdit;
  title->setObjectName(QStringLiteral("title"));
  content = new QPlainTextEdit;
  content->setObjectName(QStringLiteral("content"));
  content->setTabChangesFocus(true);
  content->setLineWrapMode(QPlainTextEdit::NoWrap);
  imgurl = new TALEdit;
  imgurl->setObjectName(QStringLiteral("imgurl"));
  auto* messageSide = new QGridLayout;
  messageSide->addWidget(boxLabel(QStringLiteral("title"), title), 0, 0);
  messageSide->addWidget(title, 0, 1);
  messageSide->addWidget(boxLabel(QStringLiteral("content"), content), 1, 0, Qt::AlignTop);
  messageSide->addWidget(content, 1, 1);
  messageSide->addWidget(boxLabel(QStringLiteral("imgurl"), imgurl), 2, 0);
  messageSide->addWidget(imgurl, 2, 1);
  messageSide->setRowStretch(1, 1);

  auto* composing = new QHBoxLayout;
  composing->addLayout(listSide, 2);
  composing->addLayout(messageSide, 3);

  progressBar = new QProgressBar;
  progressBar->setObjectName(QStringLiteral("progressBar"));
  progressBar->setAccessibleName(QStringLiteral("傳送進度"));
  progressLabel = new QLabel;
  progressLabel->setObjectName(QStringLiteral("progressLabel"));

  results = new QTableWidget(0, 4);
  results->setObjectName(QStringLiteral("results"));
  results->setAccessibleName(QStringLiteral("傳送結果"));
  results->setHorizontalHeaderLabels(
      {QStringLiteral("手機號碼"), QStringLiteral("狀態"), QStringLiteral("說明"), QStringLiteral("時間")});
  results->setEditTriggers(QAbstractItemView::NoEditTriggers);
  results->setSelectionBehavior(QAbstractItemView::SelectRows);
  results->setTabKeyNavigation(false);
  results->verticalHeader()->hide();
  results->verticalHeader()->setDefaultSectionSize(21);
  // Room for ten rows, whatever the boxes above would take.
  results->setMinimumHeight(250);
  // The widths are for the four columns in the header order set above.
  const int widths[] = {110, 110, 470, 170};
  for (int column = 0; column < 4; ++column) results->setColumnWidth(column, widths[column]);

  auto* page = new QVBoxLayout(this);
  page->addWidget(actionPanel);
  page->addLayout(jobRow);
  page->addLayout(composing, 2);
  page->addWidget(progressBar);
  page->addWidget(progressLabel);
  page->addWidget(boxLabel(QStringLiteral("傳送結果:"), results));
  page->addWidget(results, 3);

  // Each change to the text restarts this single-shot timer, so the list is read only after 300 ms
  // without typing. loadingFile keeps the form's own text changes from starting it.
  readPause = new QTimer(this);
  readPause->setSingleShot(true);
  readPause->setInterval(300);
  connect(readPause, &QTimer::timeout, this, [this] { guarded(this, [this] { numbersChanged(); }); });
  connect(numbers, &QPlainTextEdit::textChanged, this, [this] {
    if (!loadingFile) readPause->start();
  });
  // activated comes only from the user, not from setCurrentIndex. The first item's data, 0, shows
  // a new job.
  connect(jobList, &QComboBox::activated, this,
          [this](int index) { guarded(this, [this, index] { showJob(jobList->itemData(index).toUInt()); }); });

  // The newest job not done yet, else a new one.
  oid_t shown = 0;
  // Keeps the last unfinished job in the order listBulkJobs returns. 0 leaves the form on a new
  // job.
  for (const BulkJobInfo& info : listBulkJobs())
    if (unfinished(info.counts)) shown = info.job;
  fillJobList(shown);
  numbers->setFocus();
}

// The worker's lambda uses this and the run, so it must end before the members are destroyed.
TBulkSendForm::~TBulkSendForm() { stopRun(); }

// cancel() returns at once, and wait() blocks until the run's thread has returned.
void TBulkSendForm::stopRun() {
  if (!worker) return;
  run->cancel();
  worker->wait();
}

// A close through done() stops the run before the dialog ends.
void TBulkSendForm::done(int result) {
  stopRun();
  TForm::done(result);
}

// Rebuilt from the database, so the captions carry the current counts. Item 0 always stands for a
// new job.
void TBulkSendForm::fillJobList(oid_t shown) {
  jobList->clear();
  jobList->addItem(QStringLiteral("新的傳送"), 0u);
  for (const BulkJobInfo& info : listBulkJobs()) jobList->addItem(jobCaption(info), info.job);
  showJob(shown);
}

void TBulkSendForm::showJob(oid_t shown) {
  job = shown;
  // findData gives -1 for an oid that is not listed, and max turns it into item 0.
  jobList->setCurrentIndex(std::max(0, jobList->findData(shown)));
  shownInfo = shown ? findBulkJob(shown) : std::nullopt;
  const BulkMessage& texts = shownInfo ? shownInfo->message : message;
  title->setText(fromAnsi(texts.title));
  // Stored contents use CRLF because startActionExecute writes them so, and the box shows plain
  // line ends.
  content->setPlainText(fromAnsi(texts.content).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  imgurl->setText(fromAnsi(texts.imgurl));
  // A job's message and list are what it was made with.
  title->setReadOnly(job != 0);
  content->setReadOnly(job != 0);
  imgurl->setReadOnly(job != 0);
  numbers->setReadOnly(job != 0);
  numbers->setPlaceholderText(job ? QString() : QStringLiteral("貼上手機號碼，每行一個"));
  if (job) {
    // Clearing the box is the form's own change, so it must not start a read of the numbers.
    loadingFile = true;
    numbers->clear();
    loadingFile = false;
    numbersSummary->setText(
        QStringLiteral("%1 個手機號碼").arg(shownInfo->counts.total) +
        (shownInfo->source.empty() ? QString() : QStringLiteral("，讀自 ") + fromAnsi(shownInfo->source)));
    leftOutList->clear();
    showCounts(shownInfo->counts);
  } else {
    // A new job shows the list as last read, with no progress.
    showList();
    progressBar->setValue(0);
    progressLabel->clear();
  }
  fillResults();
  updateActions();
}

void TBulkSendForm::fillResults() {
  results->setRowCount(0);
  if (!job) return;
  const std::vector<RecipientRow> rows = recipientsOf(job);
  results->setRowCount(static_cast<int>(rows.size()));
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    const RecipientRow& r = rows[static_cast<size_t>(row)];
    // A sent row shows its message name. The others show only the first line of their reason,
    // which is the cause.
    const QString detail = r.state == RecipientState::sent ? utf8(r.messageName) : firstLine(fromAnsi(r.reason));
    const QString cells[] = {utf8(r.mobile), utf8(stateText(r.state)), detail, utf8(jobTimeText(r.changed, true))};
    for (int column = 0; column < 4; ++column) results->setItem(row, column, new QTableWidgetItem(cells[column]));
  }
}

void TBulkSendForm::showCounts(const BulkCounts& counts) {
  // A range of 0 to 0 would turn the bar into a busy indicator, so an empty job gets 0 to 1.
  // Without a running pace, a fresh one has no answers yet and gives a text with no estimate.
  progressBar->setRange(0, std::max(1, counts.total));
  progressBar->setValue(counts.total - counts.remaining());
  progressLabel->setText(utf8(pace ? pace->text(counts) : BulkPace(counts).text(counts)));
}

void TBulkSendForm::numbersChanged() {
  // A shown job's list is fixed. A typed list has no file, so source is cleared.
  if (job) return;
  list = readRecipients(numbers->toPlainText().toStdString());
  source.clear();
  showList();
}

void TBulkSendForm::showList() {
  numbersSummary->setText(
      QStringLiteral("可傳送 %1 個手機號碼，略過 %2 個。").arg(list.numbers.size()).arg(list.leftOut.size()) +
      (source.empty() ? QString() : QStringLiteral("讀自 ") + fromAnsi(source)));
  leftOutList->clear();
  for (const LeftOutNumber& number : list.leftOut)
    leftOutList->addItem(QStringLiteral("第 %1 行：%2").arg(number.line).arg(firstLine(utf8(number.problem))));
  updateActions();
}

void TBulkSendForm::updateActions() {
  const bool running = isRunning();
  // A new job can be started, and a file read, only while no job is chosen. Resume needs waiting
  // rows, and resend and drop need unknown ones. The job list is locked during a run so the shown
  // job stays the running one.
  startAction->setEnabled(!running && !job);
  stopAction->setEnabled(running);
  resumeAction->setEnabled(!running && shownInfo && shownInfo->counts.remaining() > 0);
  resendAction->setEnabled(!running && shownInfo && shownInfo->counts.unknown > 0);
  dropAction->setEnabled(!running && shownInfo && shownInfo->counts.unknown > 0);
  fileAction->setEnabled(!running && !job);
  printAction->setEnabled(job != 0);
  jobList->setEnabled(!running);
}

void TBulkSendForm::startActionExecute() {
  if (!startAction->isEnabled()) return;
  if (const std::string problem = bulkSettingsProblem(services); !problem.empty()) {
    showMessage(utf8(problem), this);
    return;
  }
  // Reading now makes list match the text the operator sees.
  if (readPause->isActive()) {  // typed and not read yet
    readPause->stop();
    numbersChanged();
  }
  if (list.numbers.empty()) {
    showMessage(QStringLiteral("清單中沒有可以傳送的手機號碼。\n請貼上手機號碼 (每行一個)，或按 F8 讀取檔案。"), this);
    numbers->setFocus();
    return;
  }
  if (!askYesNo(QStringLiteral("把訊息傳給 %1 個手機號碼?").arg(list.numbers.size()), this, true)) return;
  // The message's id and msg come from the form's message, and title, content and imgurl from the
  // boxes, in the code page and with CRLF line ends. The job is committed before it runs, so it
  // stays listed even if the run fails.
  BulkMessage composed = message;
  composed.title = toAnsi(title->text());
  composed.content = toAnsi(content->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n")));
  composed.imgurl = toAnsi(imgurl->text());
  const oid_t created = createBulkJob(composed, list.numbers, source);
  fillJobList(created);
  runJob(created);
}

void TBulkSendForm::resumeActionExecute() {
  if (resumeAction->isEnabled()) runJob(job);
}

void TBulkSendForm::resendActionExecute() {
  if (!resendAction->isEnabled()) return;
  // A negative count means another process holds the claim. Otherwise the unknown rows are waiting
  // again, and showJob refreshes the counts before the run.
  if (resendUnknown(job) < 0) {
    showMessage(QStringLiteral("這個傳送工作正在另一個程式中傳送，請等它結束。"), this);
    return;
  }
  showJob(job);
  runJob(job);
}

void TBulkSendForm::dropActionExecute() {
  if (!dropAction->isEnabled()) return;
  // shownInfo is set whenever this action is enabled.
  if (!askYesNo(QStringLiteral("結果不明的 %1 個手機號碼不再傳送?").arg(shownInfo->counts.unknown), this)) return;
  if (dropUnknown(job) < 0) {
    showMessage(QStringLiteral("這個傳送工作正在另一個程式中傳送，請等它結束。"), this);
    return;
  }
  // Refreshes the captions and counts with the dropped rows.
  fillJobList(job);
}

void TBulkSendForm::stopActionExecute() {
  // The outcome comes later, through finished().
  if (run) run->cancel();
}

void TBulkSendForm::runJob(oid_t shown) {
  // Checked again here for resume and resend, which do not pass through startActionExecute.
  if (const std::string problem = bulkSettingsProblem(services); !problem.empty()) {
    showMessage(utf8(problem), this);
    return;
  }
  run = std::make_unique<BulkJobRun>(shown, services);
  // Started from the job's current counts, the pace's rate counts only this run's answers.
  // findBulkJob must find the job here.
  pace.emplace(findBulkJob(shown)->counts);
  BulkJobRun* running = run.get();
  // The lambda keeps a raw pointer to the run. finished() and stopRun() join the thread before the
  // run is released. The progress callback runs on the worker thread and posts a copy of the
  // counts to the window's thread.
  worker = QThread::create([this, running] {
    BulkJobRun::Outcome outcome;
    try {
      outcome = running->run([this](const BulkCounts& counts) {
        QMetaObject::invokeMethod(
            this, [this, counts] { progressed(counts); }, Qt::QueuedConnection);
      });
    } catch (const std::exception& error) {
      // Any std::exception from the run, including the database's rethrow after rollback, becomes
      // a halted outcome with a failure, which finished() then shows.
      outcome.end = BulkJobRun::Outcome::halted;
      outcome.failure = Failure{FailureKind::BadReply, "傳送時發生錯誤，已經停止。", error.what()};
    }
    QMetaObject::invokeMethod(
        this, [this, outcome] { finished(outcome); }, Qt::QueuedConnection);
  });
  worker->setObjectName(QStringLiteral("bulk send"));
  worker->setParent(this);  // gone with the window, should its end never be told
  worker->start();
  updateActions();
  progressLabel->setText(QStringLiteral("傳送中…"));
}

void TBulkSendForm::progressed(const BulkCounts& counts) {
  // Progress that arrives when no run is in flight is dropped.
  if (worker) showCounts(counts);
}

void TBulkSendForm::finished(const BulkJobRun::Outcome& outcome) {
  // The lambda has posted this call last, and wait() makes sure its thread has ended before it is
  // deleted.
  worker->wait();
  delete worker;
  worker = nullptr;
  run.reset();
  // pace is still set here, so the refreshed label keeps this run's rate. It is reset only after.
  fillJobList(job);
  pace.reset();
  switch (outcome.end) {
    case BulkJobRun::Outcome::busy:
      showMessage(QStringLiteral("這個傳送工作正在另一個程式中傳送，請等它結束。"), this);
      break;
    case BulkJobRun::Outcome::halted:
    case BulkJobRun::Outcome::refused:
      // Both ends always carry a failure: a halted outcome from deliver or from the catch in
      // runJob, and a refused one from the account check.
      showFailure(*outcome.failure, this);
      break;
    case BulkJobRun::Outcome::cancelled:
      showMessage(QStringLiteral("傳送已停止。按「繼續傳送 F5」接著傳送。"), this);
      break;
    case BulkJobRun::Outcome::noJob:
    // noJob has empty counts, so it shows nothing.
    case BulkJobRun::Outcome::finished:
      if (outcome.counts.unknown > 0)
        showMessage(QStringLiteral("%1 個手機號碼結果不明：請確認手機是否收到，再按「重送不明 F6」或「放棄不明 F7」。")
                        .arg(outcome.counts.unknown),
                    this);
      break;
  }
}

void TBulkSendForm::fileActionExecute() {
  if (!fileAction->isEnabled()) return;
  TFileDialog dialog(this, QStringLiteral("選擇手機號碼清單"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters({QStringLiteral("手機號碼清單 (*.txt *.csv *.xlsx)"), QStringLiteral("所有檔案 (*)")});
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().constFirst();
  try {
    // On a RecipientFileError the list and source are kept. Other exceptions propagate.
    list = readRecipientFile(path.toStdString());
  } catch (const RecipientFileError& error) {
    showMessage(utf8(error.what()), this);
    return;
  }
  source = toAnsi(path);
  QStringList lines;
  // The box shows only the accepted numbers, one per line. The left-out ones stay in list for
  // showList.
  for (const std::string& number : list.numbers) lines << utf8(number);
  loadingFile = true;
  numbers->setPlainText(lines.join(QLatin1Char('\n')));
  loadingFile = false;
  // Stops a read of earlier typed text that would replace this list and clear source.
  readPause->stop();
  showList();
}

void TBulkSendForm::printActionExecute() {
  if (!printAction->isEnabled()) return;
  // Prints the results table as shown, with the job's number and title as the heading and the
  // progress line under it.
  const report::TableWidgetGrid printed(*results);
  showReport(this, printed, QStringLiteral("大量傳送 #%1 %2").arg(job).arg(title->text()), progressLabel->text(), 3);
}

void TBulkSendForm::closeActionExecute() { close(); }
