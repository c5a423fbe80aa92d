// Runs on a virtual X server (xvfb-run, the xcb platform), once in zh_TW.BIG5
// and once in zh_TW.UTF-8: the title of every window of the program reads the
// same through WM_NAME and _NET_WM_NAME, as xprop shows them in either locale.

#include "app/window_titles.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <functional>
#include <memory>

#include "app/bulk_send_form.h"
#include "app/folder_select_form.h"
#include "app/program.h"
#include "app/record_form.h"
#include "app/record_list_form.h"
#include "app/report/file_dialog.h"
#include "app/report/print_preview_form.h"
#include "app/secret_store.h"
#include "app/system_setup_form.h"
#include "app/yes_no_form.h"
#include "tests/app/window_driver.h"
#include "tests/support/temp_dir.h"
#include "wrapper/code_page.h"

namespace {

// What xprop, run in locale, prints for a property of the window: the text
// between the quotes, decoded from the locale's character set.
QString shownTitle(const QWidget& window, const char* property, const QString& locale) {
  QProcess xprop;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("LC_ALL"), locale);
  xprop.setProcessEnvironment(environment);
  xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window.winId()), property});
  if (!xprop.waitForFinished(30000)) {
    xprop.kill();
    xprop.waitForFinished();
    ADD_FAILURE() << "xprop did not end";
    return {};
  }
  const QByteArray line = xprop.readAllStandardOutput().trimmed();
  const qsizetype open = line.indexOf("= \""), close = line.lastIndexOf('"');
  if (open < 0 || close <= open + 2) return QString::fromLocal8Bit(line);  // an error, shown as it came
  const std::string bytes = line.mid(open + 3, close - open - 3).toStdString();
  const std::string charset = locale.endsWith(QStringLiteral("BIG5")) ? "BIG5" : "UTF-8";
  codePage::setCharset(charset);
  const QString text = fromAnsi(bytes);
  codePage::setCharset("");
  return text;
}

bool inBig5(const QString& text) {
  codePage::setCharset("BIG5");
  const bool kept = fromAnsi(toAnsi(text)) == text;
  codePage::setCharset("");
  return kept;
}

class WindowTitles : public testing::Test {
 protected:
  static void SetUpTestSuite() { useReadableWindowTitles(); }

  void SetUp() override { ASSERT_TRUE(theDatabase().open(uniqueName("titles").c_str())); }
  void TearDown() override { theDatabase().close(); }

  // Both properties of a shown window, read in both locales.
  static void expectReadable(QWidget& window) {
    const QString title = window.windowTitle();
    SCOPED_TRACE(title.toStdString());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(shownTitle(window, "_NET_WM_NAME", QStringLiteral("zh_TW.UTF-8")), title);
    EXPECT_EQ(shownTitle(window, "WM_NAME", QStringLiteral("zh_TW.UTF-8")), title);
    if (inBig5(title)) {
      EXPECT_EQ(shownTitle(window, "WM_NAME", QStringLiteral("zh_TW.BIG5")), title);
    }
  }

  TempDir dir;
};

TEST_F(WindowTitles, EveryWindowsTitleReadsTheSameThroughBothProperties) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run on an X server";
  // The locale the test runs in is in effect: the program's code page is its character set.
  const QString locale = qEnvironmentVariable("LC_ALL");
  ASSERT_EQ(QString::fromStdString(codePage::charset()), locale.section(u'.', 1)) << locale.toStdString();

  std::vector<std::unique_ptr<QWidget>> windows;
  windows.push_back(std::make_unique<TYesNoForm>(nullptr));
  windows.push_back(std::make_unique<TFolderSelectForm>(nullptr));
  windows.push_back(std::make_unique<TRecordForm>(nullptr));
  windows.push_back(std::make_unique<TRecordListForm>(nullptr));
  std::unique_ptr<SecretStore> secrets = secretFileStore(dir.file("secrets.json"));
  windows.push_back(std::make_unique<TSystemSetupForm>(nullptr, *secrets));
  windows.push_back(std::make_unique<TPrintPreviewForm>(nullptr, showMessage, askYesNo));
  windows.push_back(std::make_unique<TBulkSendForm>(nullptr, BulkServices{}, BulkMessage{}));
  windows.push_back(std::make_unique<TFileDialog>(nullptr, QStringLiteral("選擇服務帳戶金鑰檔")));
  windows.push_back(std::make_unique<QMessageBox>(QMessageBox::Warning, QStringLiteral("Ardon SMS"),
                                                  QStringLiteral("廠商服務不接受程式的帳號密碼。")));
  for (const auto& window : windows) {
    window->show();
    expectReadable(*window);
    window->hide();
  }
  // A title changed while the window is shown, with a character Big5 lacks.
  TYesNoForm retitled(nullptr);
  retitled.show();
  retitled.setWindowTitle(QStringLiteral("堃記 資料"));
  expectReadable(retitled);
}

}  // namespace
