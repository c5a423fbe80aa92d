// The bulk-send window over the program's database, against local vendor and
// FCM services that answer after a delay, driven as an operator drives it.
#include "app/bulk_send_form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <fstream>
#include <sstream>

#include "app/controls.h"
#include "app/program.h"
#include "app/report/print_preview_form.h"
#include "tests/app/dialog_answerer.h"
#include "tests/app/window_driver.h"
#include "tests/net/bulk_test_service.h"
#include "tests/support/temp_dir.h"

namespace {

std::string mobileOf(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "09%08d", i);
  return number;
}

QString pasted(int count) {
  QString text;
  for (int i = 0; i < count; ++i) text += QString::fromStdString(mobileOf(i)) + "\n";
  return text;
}

class BulkSendFormTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(theDatabase().open(name.c_str())); }
  void TearDown() override {
    form.reset();
    theDatabase().close();
  }

  void open(bool withKey = true) {
    BulkServices services;
    services.vendor = VendorConfig{vendor.baseUrl(), "vendor-pw-1", ""};
    services.fcm = FcmConfig{withKey ? fcm.keyFileText() : "", fcm.baseUrl(), fcm.caFile()};
    services.limits.sends = 8;
    form = std::make_unique<TBulkSendForm>(
        nullptr, services, BulkMessage{"1", "", "大量的標題", "內容\r\n第二行", "http://img.example/a.jpg"});
    form->show();
    activate(form.get());
  }

  // Pastes text into the list box, as Ctrl+V does, and waits until it is read.
  void paste(const QString& text) {
    const QString before = form->numbersSummary->text();
    QApplication::clipboard()->setText(text);
    form->numbers->setFocus();
    form->numbers->paste();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->numbersSummary->text() != before; }))
        << form->numbers->toPlainText().toStdString() << " " << before.toStdString();
  }

  // Presses a key of the window, active again after a message box; onModal
  // acts on the modal window the key opens.
  void press(Qt::Key key, std::function<void(QWidget*)> onModal = {}) {
    form->activateWindow();
    activate(form.get());
    if (onModal) onNextModal(std::move(onModal));
    pressKey(key);
  }

  QStringList column(int index) const {
    QStringList texts;
    for (int row = 0; row < form->results->rowCount(); ++row) texts << form->results->item(row, index)->text();
    return texts;
  }

  bool finished() const {
    return QTest::qWaitFor([this] { return !form->isRunning(); }, 30000);
  }

  TempDir dir;
  const std::string name = uniqueName("Torvik");
  DialogAnswerer answerer;
  BulkVendorService vendor{std::chrono::milliseconds(5)};
  BulkFcmService fcm{dir.path(), BulkFcmService::Protocol::Http2, std::chrono::milliseconds(80)};
  std::unique_ptr<TBulkSendForm> form;
};

// The pasted list shows what it leaves out and why; the run goes on while
// the window answers, its progress shown as it goes; every number ends in
// the results, sent, with the service's name of its message.
TEST_F(BulkSendFormTest, PastedListIsCheckedAndTheProgressShowsWhileTheWindowAnswers) {
  open();
  EXPECT_EQ(form->windowTitle(), "大量傳送");
  EXPECT_EQ(form->title->text(), "大量的標題");
  EXPECT_EQ(form->jobList->currentText(), "新的傳送");
  paste(pasted(40) + "0912-345\n" + QString::fromStdString(mobileOf(3)) + "\n");
  EXPECT_EQ(form->numbersSummary->text(), "可傳送 40 個手機號碼，略過 2 個。");
  ASSERT_EQ(form->leftOutList->count(), 2);
  EXPECT_EQ(form->leftOutList->item(0)->text(), "第 41 行：「0912-345」不是手機號碼。");
  EXPECT_EQ(form->leftOutList->item(1)->text(), "第 42 行：「0900000003」與第 4 行的 0900000003 重複。");
  form->title->setText("新的標題");

  press(Qt::Key_F2);
  EXPECT_EQ(answerer.messages.value(0), "把訊息傳給 40 個手機號碼?");
  EXPECT_TRUE(form->isRunning());
  EXPECT_FALSE(form->startAction->isEnabled());
  EXPECT_TRUE(form->stopAction->isEnabled());
  // The window's own loop turns while the job runs, and shows it going on.
  bool seenGoingOn = false;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        seenGoingOn = seenGoingOn || (form->progressBar->value() > 0 && form->progressBar->value() < 40);
        return !form->isRunning();
      },
      30000));
  EXPECT_TRUE(seenGoingOn);
  EXPECT_EQ(form->progressBar->value(), 40);
  EXPECT_TRUE(form->progressLabel->text().startsWith("已送出 40，失敗 0，結果不明 0，剩下 0"))
      << form->progressLabel->text().toStdString();
  EXPECT_TRUE(form->jobList->currentText().startsWith("#" + QString::number(form->shownJob())))
      << form->jobList->currentText().toStdString();
  EXPECT_EQ(column(0).size(), 40);
  EXPECT_EQ(column(0).first(), QString::fromStdString(mobileOf(0)));
  EXPECT_EQ(column(1).count("已送出"), 40);
  EXPECT_TRUE(column(2).first().startsWith("projects/torvik-test/messages/"));
  EXPECT_EQ(fcm.received().size(), 40u);
  EXPECT_NE(fcm.received().front().document.find("新的標題"), std::string::npos);
  // A job's message stays as it was sent.
  EXPECT_TRUE(form->title->isReadOnly());
  EXPECT_FALSE(form->resumeAction->isEnabled());
  EXPECT_EQ(answerer.messages.size(), 1);
}

// Stop ends the run at once: what was in flight is unknown, the rest waits.
// Resume goes on with the rest; the unknown ones are sent again when the
// operator says so. The window opened again shows the newest unfinished job.
TEST_F(BulkSendFormTest, StopEndsAtOnceAndResumeAndResendGoOn) {
  fcm.setDelay(std::chrono::milliseconds(3000));
  open();
  paste(pasted(30));
  press(Qt::Key_F2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fcm.received().empty(); }, 30000));
  press(Qt::Key_F3);
  ASSERT_TRUE(finished());
  EXPECT_EQ(answerer.messages.value(1), "傳送已停止。按「繼續傳送 F5」接著傳送。");
  const int unknown = static_cast<int>(column(1).count("結果不明"));
  EXPECT_GE(unknown, 1);
  EXPECT_EQ(column(1).count("等待傳送") + column(1).count("已取得 token"), 30 - unknown);
  EXPECT_TRUE(form->resumeAction->isEnabled());
  EXPECT_TRUE(form->resendAction->isEnabled());

  const oid_t job = form->shownJob();
  form.reset();
  fcm.setDelay(std::chrono::milliseconds(5));
  open();
  EXPECT_EQ(form->shownJob(), job);
  press(Qt::Key_F5);
  ASSERT_TRUE(finished());
  EXPECT_EQ(column(1).count("已送出"), 30 - unknown);
  EXPECT_EQ(column(1).count("結果不明"), unknown);
  EXPECT_TRUE(answerer.messages.last().startsWith(QString::number(unknown) + " 個手機號碼結果不明"));

  press(Qt::Key_F6);
  ASSERT_TRUE(finished());
  EXPECT_EQ(column(1).count("已送出"), 30);
  EXPECT_FALSE(form->resendAction->isEnabled());
}

// The results print and export through the report window.
TEST_F(BulkSendFormTest, ResultsGoToTheReportWindowAndItsExport) {
  open();
  paste(pasted(3));
  press(Qt::Key_F2);
  ASSERT_TRUE(finished());
  const QString exported = QString::fromStdString(dir.file("results.csv"));
  bool shown = false;
  press(Qt::Key_F11, [&](QWidget* window) {
    auto* preview = qobject_cast<TPrintPreviewForm*>(window);
    shown = preview != nullptr;
    if (preview) {
      preview->chooseExportFile = [&] { return exported; };
      preview->openFile = [](const QString&) {};
      QTest::mouseClick(preview->exportButton, Qt::LeftButton);
    }
    window->close();
  });
  EXPECT_TRUE(shown);
  std::ostringstream csv;
  csv << std::ifstream(exported.toStdString()).rdbuf();
  for (int i = 0; i < 3; ++i) EXPECT_NE(csv.str().find(mobileOf(i)), std::string::npos) << csv.str();
  EXPECT_NE(csv.str().find("已送出"), std::string::npos) << csv.str();
}

// Nothing to send, or nothing to send with: told, and nothing is made.
TEST_F(BulkSendFormTest, AnEmptyListOrAMissingKeyIsToldAndNothingIsSent) {
  open();
  paste("\n0912\n");
  press(Qt::Key_F2);
  EXPECT_TRUE(answerer.messages.value(0).startsWith("清單中沒有可以傳送的手機號碼。"))
      << answerer.messages.value(0).toStdString();
  form.reset();
  open(false);
  paste(pasted(2));
  press(Qt::Key_F2);
  EXPECT_NE(answerer.messages.value(1).indexOf("F9"), -1) << answerer.messages.value(1).toStdString();
  EXPECT_EQ(form->jobList->count(), 1);
  EXPECT_TRUE(fcm.received().empty());
}

TEST_F(BulkSendFormTest, EveryControlHasAnAccessibleNameOfItsOwn) {
  open();
  expectAccessibleNames(form.get());
}

}  // namespace
