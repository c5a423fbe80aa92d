// The bulk-send window "大量傳送": one message to many phones as a job kept in
// the database (app/bulk_job.h). The operator pastes the mobile numbers, one
// a line, or reads them from a file (a text, .csv or .xlsx file, F8); the
// numbers that are malformed or repeat one before them are listed and left
// out. The message is composed once (title, content, image address; the
// operator's id and msg come from the main window). Start (F2) makes the job
// and runs it on a thread of its own, so that the window never freezes: the
// progress bar and the line below it tell what was sent, failed and is left,
// the rate and the time left. Stop (F3) cancels at once; Resume (F5) goes on
// with the job shown, as after an interruption of any kind; the unknown ones
// (sent, their answer never stored) are sent again (F6) or dropped (F7) by the
// operator. The results list prints and exports through the report window
// (F11). Any job of the database can be chosen in the job list and looked at,
// resumed and printed; a job being sent by another process is refused.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/bulk_job.h"
#include "app/form.h"
#include "app/recipient_list.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QThread;
class QTimer;
class TALEdit;

class TBulkSendForm : public TForm {
  Q_OBJECT

 public:
  // services: the ones the main window sends with; message: its boxes, the
  // starting texts of a new job. Shows the newest job not done yet, if any.
  TBulkSendForm(QWidget* owner, BulkServices services, BulkMessage message);
  ~TBulkSendForm() override;

  QFrame* actionPanel;
  QPushButton* startButton;
  QPushButton* stopButton;
  QPushButton* resumeButton;
  QPushButton* resendButton;
  QPushButton* dropButton;
  QPushButton* fileButton;
  QPushButton* printButton;
  QPushButton* closeButton;
  QComboBox* jobList;  // a new job first, then every job, newest last
  QPlainTextEdit* numbers;
  QLabel* numbersSummary;
  QListWidget* leftOutList;
  TALEdit* title;
  QPlainTextEdit* content;
  TALEdit* imgurl;
  QProgressBar* progressBar;
  QLabel* progressLabel;
  QTableWidget* results;

  QAction* startAction;   // F2
  QAction* stopAction;    // F3
  QAction* resumeAction;  // F5
  QAction* resendAction;  // F6
  QAction* dropAction;    // F7
  QAction* fileAction;    // F8
  QAction* printAction;   // F11
  QAction* closeAction;   // Esc

  // The job shown; 0 for a new one.
  oid_t shownJob() const { return job; }
  bool isRunning() const { return worker != nullptr; }

  // A run in progress is cancelled and its thread waited for.
  void done(int result) override;

 private:
  void startActionExecute();
  void stopActionExecute();
  void resumeActionExecute();
  void resendActionExecute();
  void dropActionExecute();
  void fileActionExecute();
  void printActionExecute();
  void closeActionExecute();

  // Reads the pasted numbers (numbersChanged waits for a pause in typing).
  void numbersChanged();
  void showList();
  // Lists the jobs and shows `shown` (0: a new one).
  void fillJobList(oid_t shown);
  void showJob(oid_t shown);
  void fillResults();
  void runJob(oid_t shown);
  void progressed(const BulkCounts& counts);
  void finished(const BulkJobRun::Outcome& outcome);
  void showCounts(const BulkCounts& counts);
  void updateActions();
  // Cancels a run in progress and waits for its thread.
  void stopRun();

  BulkServices services;
  BulkMessage message;
  RecipientList list;
  std::string source;  // the list's file, code page; empty when pasted
  oid_t job = 0;
  std::optional<BulkJobInfo> shownInfo;
  std::unique_ptr<BulkJobRun> run;
  QThread* worker = nullptr;
  std::optional<BulkPace> pace;
  QTimer* readPause;
  bool loadingFile = false;
};
