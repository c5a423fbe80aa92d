#include "app/form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTime>
#include <QTreeView>
#include <QWindow>

#include <regex>
#include <stdexcept>

#include "app/folder_select_form.h"
#include "app/record_form.h"
#include "app/report/file_dialog.h"
#include "app/yes_no_form.h"
#include "engine/exception.h"
#include "tests/app/window_driver.h"
#include "tests/support/temp_dir.h"
#include "wrapper/code_page.h"

namespace {

// A form with one command on a button; while `failing` the command fails the
// way an engine call does.
class TFailingForm : public TForm {
 public:
  TFailingForm() : TForm(nullptr) {
    failAction = newAction("failAction", QStringLiteral("寫入 F2"), Qt::Key_F2,
                           [this] {
                             ++runs;
                             if (failing) throw dbException(5, "Failed to write file", 28);
                           },
                           QStringLiteral("寫入資料"));
    failButton = new QPushButton(this);
    bindButton(failButton, failAction);
  }
  QAction* failAction;
  QPushButton* failButton;
  int runs = 0;
  bool failing = true;
};

TEST(Form, ExceptionOfAHandlerIsShownAndTheFormStaysOpen) {
  TFailingForm form;
  form.show();
  activate(&form);
  QString shown;
  onNextModal([&](QWidget* box) {
    shown = qobject_cast<QMessageBox*>(box)->text();
    pressKey(Qt::Key_Return);
  });
  pressKey(Qt::Key_F2);
  EXPECT_EQ(form.runs, 1);
  EXPECT_TRUE(shown.startsWith(QStringLiteral("發生錯誤:"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("Failed to write file"))) << shown.toStdString();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.modalResult(), mrNone);
}

// The program's own messages are UTF-8, whatever the code page.
TEST(Form, AChineseMessageOfAHandlerReadsAlikeInEveryCodePage) {
  for (const char* charset : {"BIG5", "UTF-8"}) {
    SCOPED_TRACE(charset);
    codePage::setCharset(charset);
    QWidget owner;
    QString shown;
    onNextModal([&](QWidget* box) {
      shown = qobject_cast<QMessageBox*>(box)->text();
      pressKey(Qt::Key_Return);
    });
    guarded(&owner, [] { throw std::runtime_error("無法以服務帳戶金鑰簽署。"); });
    EXPECT_EQ(shown, QStringLiteral("發生錯誤:\n無法以服務帳戶金鑰簽署。"));
  }
  codePage::setCharset("");
}

// A failed request: the box shows the text, its details part the detail; the
// log gets a line with the time, the kind and the text in the code page, and
// the detail indented below it.
TEST(Form, AFailureIsShownWithItsDetailAndLogged) {
  codePage::setCharset("BIG5");
  const Failure failure{FailureKind::WrongCredentials, "廠商服務不接受程式的帳號密碼。\n請按 F9 檢查。",
                        "Request to http://vendor/ failed: HTTP status 401\n<html>denied</html>"};
  QWidget owner;
  QString text, detail;
  onNextModal([&](QWidget* window) {
    auto* box = qobject_cast<QMessageBox*>(window);
    ASSERT_NE(box, nullptr);
    text = box->text() + '\n' + box->informativeText();
    detail = box->detailedText();
    box->accept();
  });
  testing::internal::CaptureStderr();
  showFailure(failure, &owner);
  const std::string log = testing::internal::GetCapturedStderr();
  codePage::setCharset("");
  EXPECT_EQ(text, QString::fromUtf8(failure.text));
  EXPECT_EQ(detail, QString::fromUtf8(failure.detail));
  const std::regex line(
      "^torvik: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d wrong credentials: "
      "\xBC\x74\xB0\xD3\xAA\x41\xB0\xC8.* \xBD\xD0\xAB\xF6 F9 .*\n"
      "  Request to http://vendor/ failed: HTTP status 401\n  <html>denied</html>\n");
  EXPECT_TRUE(std::regex_search(log, line)) << log;  // Qt's own warnings may follow
}

TEST(Form, ButtonShowsItsActionAndFollowsItsEnabledState) {
  TFailingForm form;
  form.failing = false;
  EXPECT_EQ(form.failButton->text(), QStringLiteral("寫入 F2"));
  EXPECT_EQ(form.failButton->toolTip(), QStringLiteral("寫入資料"));
  form.show();
  activate(&form);
  QTest::mouseClick(form.failButton, Qt::LeftButton);
  EXPECT_EQ(form.runs, 1);
  form.failAction->setEnabled(false);
  EXPECT_FALSE(form.failButton->isEnabled());
  QTest::mouseClick(form.failButton, Qt::LeftButton);
  pressKey(Qt::Key_F2);
  EXPECT_EQ(form.runs, 1);
  form.failAction->setEnabled(true);
  EXPECT_TRUE(form.failButton->isEnabled());
  pressKey(Qt::Key_F2);
  EXPECT_EQ(form.runs, 2);
}

TEST(Form, TitleBarCancelsAndAStrayEscDoesNothing) {
  TFailingForm form;
  onNextModal([](QWidget* window) {
    pressKey(Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    window->windowHandle()->close();
  });
  EXPECT_EQ(form.exec(), mrCancel);
}

// The test programs speak the program's language, as the program does.
TEST(Form, QtsOwnTextsAreTraditionalChinese) {
  QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("確定"));
  EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
  QFileDialog dialog;
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  QStringList labels;
  for (const QLabel* label : dialog.findChildren<QLabel*>()) labels << label->text();
  EXPECT_TRUE(labels.contains(QStringLiteral("檔名(&N)："))) << labels.join(u'|').toStdString();
  EXPECT_EQ(QLocale().territory(), QLocale::Taiwan);
}

// Every text and date of the program's file dialog reads in Chinese, also
// those that Qt's translation lacks or Taiwan's date format garbles.
TEST(Form, TheFileDialogListsTypesSizesAndDatesInChinese) {
  TempDir dir;
  ASSERT_TRUE(QDir(QString::fromStdString(dir.path())).mkdir(QStringLiteral("匯出")));
  QFile file(QString::fromStdString(dir.file("金鑰.json")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("{\"a\":1}");
  file.close();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2026, 12, 13), QTime(22, 34)), QFileDevice::FileModificationTime));
  file.close();
  TFileDialog dialog(nullptr, QStringLiteral("選擇檔案"));
  dialog.setDirectory(QString::fromStdString(dir.path()));
  dialog.show();
  auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(list, nullptr);
  const QAbstractItemModel* model = list->model();
  const auto rows = [&] {
    QStringList texts;
    for (int row = 0; row < model->rowCount(list->rootIndex()); ++row) {
      QStringList cells;
      for (int column = 0; column < 4; ++column)
        cells << model->index(row, column, list->rootIndex()).data().toString();
      texts << cells.join(u'|');
    }
    return texts;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows().size() == 2; })) << rows().join(u'\n').toStdString();
  const QStringList shown = rows();
  EXPECT_TRUE(shown[0].startsWith(QStringLiteral("匯出||資料夾|20"))) << shown[0].toStdString();
  EXPECT_EQ(shown[1], QStringLiteral("金鑰.json|7 位元組|JSON 文件|2026/12/13 22:34"));
  for (int column = 1; column < 4; ++column)
    EXPECT_EQ(list->header()->sectionResizeMode(column), QHeaderView::ResizeToContents) << column;
  QStringList headers;
  for (int column = 0; column < 4; ++column) headers << model->headerData(column, Qt::Horizontal).toString();
  EXPECT_EQ(headers, QStringList({"名稱", "大小", "型態", "修改日期"}));
  EXPECT_EQ(QCoreApplication::translate("QAbstractFileIconProvider", "Drive"), QStringLiteral("磁碟"));
}

// The rule of the program's windows: those with a list, a tree or a text to
// grow can be resized and maximised and fit a 1280 x 800 screen at their
// smallest; a message box keeps its one size.
TEST(Form, WindowsThatGrowAreResizableAndMessageBoxesAreNot) {
  TRecordForm editor(nullptr);
  TFolderSelectForm picker(nullptr);
  for (const TForm* form : std::initializer_list<const TForm*>{&editor, &picker}) {
    SCOPED_TRACE(form->metaObject()->className());
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_LT(form->minimumSize().width(), form->maximumSize().width());
    EXPECT_LE(form->minimumWidth(), 1280);
    EXPECT_LE(form->minimumHeight(), 700);
  }
  TYesNoForm box(nullptr);
  EXPECT_EQ(box.minimumSize(), box.maximumSize());
}

// A form larger than the screen's free area opens with its top left corner,
// and so its title bar, on the screen.
TEST(Form, AFormLargerThanTheScreenKeepsItsTopLeftOnIt) {
  TFailingForm form;
  const QRect free = form.screen()->availableGeometry();
  form.setFixedSize(free.width() + 200, free.height() + 300);
  form.show();
  EXPECT_GE(form.frameGeometry().top(), free.top());
  EXPECT_GE(form.frameGeometry().left(), free.left());
}

TEST(Form, PlainTextsConvertThroughTheCodePage) {
  codePage::setCharset("BIG5");
  EXPECT_EQ(toAnsi(QStringLiteral("中文")), "\xA4\xA4\xA4\xE5");
  EXPECT_EQ(fromAnsi("\xA4\xA4\xA4\xE5"), QStringLiteral("中文"));
  EXPECT_EQ(toAnsi(QStringLiteral("ok")), "ok");
  codePage::setCharset("UTF-8");
  EXPECT_EQ(toAnsi(QStringLiteral("中文")), "中文");
  EXPECT_EQ(fromAnsi("\xE4\xB8\xAD"), QStringLiteral("中"));
  codePage::setCharset("");
}

}  // namespace
