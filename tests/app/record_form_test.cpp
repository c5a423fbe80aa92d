/*
 * Exercises the record editor dialog TRecordForm and the conversions it makes between its text
 * boxes and a Record. A Record holds each text twice: as UTF-16LE bytes in nameA and remarkA, and
 * in the system code page in name and remark. loadRecord fills the boxes from the byte arrays, and
 * storeRecord writes both forms back. The code page is switched per case through
 * codePage::setCharset, and the fixture resets it after every test. Dialog tests queue their keys
 * or clicks with onNextModal before exec, because exec blocks until the dialog closes.
 */
#include "app/record_form.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <string>
#include <initializer_list>
#include <vector>

#include "app/program.h"
#include "tests/app/window_driver.h"
#include "tests/support/temp_dir.h"
#include "wrapper/code_page.h"

namespace {

dbArray<int1> arrayOf(std::initializer_list<int> bytes) {
  std::vector<int1> items;
  for (int b : bytes) items.push_back(static_cast<int1>(b));
  return dbArray<int1>(items.data(), items.size());
}

// Each element goes through unsigned char, so a byte such as 0x87 reads as 135 rather than a
// negative value, which lets the expectations be written in hex.
std::vector<int> bytesOf(const dbArray<int1>& array) {
  std::vector<int> bytes;
  for (size_t i = 0; i < array.length(); i++) bytes.push_back(static_cast<unsigned char>(array[i]));
  return bytes;
}

// Fields in aggregate order are name, namelen, remark, remarklen, nameA and remarkA; here all
// texts and arrays are empty and both lengths are zero.
Record emptyRecord() { return Record{"", 0, "", 0, dbArray<int1>(), dbArray<int1>()}; }

class RecordFormTest : public testing::Test {
 protected:
  // Putting the code page back keeps a charset set by one test from reaching the next.
  void TearDown() override { codePage::setCharset(""); }
};

TEST_F(RecordFormTest, ANewRecordStartsWithTheInitialTexts) {
  TRecordForm form(nullptr);
  EXPECT_EQ(form.windowTitle(), QStringLiteral("資料"));
  EXPECT_EQ(form.name->text(), QStringLiteral("堃"));
  EXPECT_EQ(form.remark->toPlainText(), QStringLiteral("remark\n堃\n堃"));
  EXPECT_EQ(form.name2->text(), QString());
  EXPECT_EQ(form.big5->text(), QStringLiteral("你好"));
  EXPECT_EQ(form.Button1->text(), QStringLiteral("Button1"));
  EXPECT_EQ(form.Button2->text(), QStringLiteral("BIG5 To UNI"));
  EXPECT_EQ(form.saveButton->text(), QStringLiteral("儲存 F4"));
  EXPECT_EQ(form.saveButton->toolTip(), QStringLiteral("儲存"));
  EXPECT_EQ(form.exitButton->text(), QStringLiteral("取消 Esc"));
  EXPECT_EQ(form.exitButton->toolTip(), QStringLiteral("取消"));
  EXPECT_EQ(form.helpButton->text(), QStringLiteral("說明 F1"));
  QStringList labels;
  for (const QLabel* label : form.findChildren<QLabel*>()) labels << label->text();
  EXPECT_EQ(labels, (QStringList{QStringLiteral("名稱:"), QStringLiteral("備註:")}));

  // Saved unedited, the record gets exactly these texts.
  Record record = emptyRecord();
  // Storing turns the remark's line feeds into CR LF in the saved form.
  form.storeRecord(record);
  EXPECT_EQ(utf16LeText(record.nameA), QStringLiteral("堃"));
  EXPECT_EQ(utf16LeText(record.remarkA), QStringLiteral("remark\r\n堃\r\n堃"));
}

struct LoadCase {
  const char* what;
  std::initializer_list<int> bytes;
  const char16_t* text;
};

// Each byte pair is read low byte first, so 2D 4E gives U+4E2D 中. Reading stops only at a pair
// whose two bytes are both zero, which is why 00 4E still gives 一.
TEST_F(RecordFormTest, LoadRecordReadsWholeCodeUnitsUpToAZeroOne) {
  const LoadCase cases[] = {
      {"even length", {0x2D, 0x4E, 0x87, 0x65}, u"中文"},
      {"odd length drops the last byte", {0x2D, 0x4E, 0x87, 0x65, 0x41}, u"中文"},
      {"one byte", {0x41}, u""},
      {"a zero code unit ends the text", {0x41, 0, 0, 0, 0x42, 0}, u"A"},
      {"a zero byte alone does not", {0x00, 0x4E, 0x41, 0x00}, u"一A"},
      {"empty", {}, u""},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The code page fields hold other text, so the boxes can only have come from the byte arrays.
    Record record{"name", 3, "remark", 5, arrayOf(c.bytes), arrayOf(c.bytes)};
    TRecordForm form(nullptr);
    form.loadRecord(record);
    EXPECT_EQ(form.name->text(), QString::fromUtf16(c.text));
    EXPECT_EQ(form.remark->toPlainText(), QString::fromUtf16(c.text));
  }
}

TEST_F(RecordFormTest, StoreRecordWritesUtf16LeBytesAndTheirCodePageForms) {
  TRecordForm form(nullptr);
  form.name->setText(QStringLiteral("堃"));
  form.remark->setPlainText(QStringLiteral("a\nb"));
  Record record{"name", 3, "remark", 5, arrayOf({1, 2, 3}), arrayOf({4})};
  form.storeRecord(record);
  // 堃 is U+5803, stored low byte first as 03 58, and 'a' is stored as 61 00.
  EXPECT_EQ(bytesOf(record.nameA), (std::vector<int>{0x03, 0x58}));
  EXPECT_EQ(bytesOf(record.remarkA), (std::vector<int>{'a', 0, '\r', 0, '\n', 0, 'b', 0}));
  EXPECT_EQ(std::string(record.name), toAnsi(QStringLiteral("堃")));
  EXPECT_STREQ(record.remark, "a\r\nb");
  // storeRecord leaves both length fields as they were.
  EXPECT_EQ(record.namelen, 3);
  EXPECT_EQ(record.remarklen, 5);

  form.name->clear();
  form.remark->clear();
  // Empty boxes replace the earlier bytes with empty arrays and empty strings.
  form.storeRecord(record);
  EXPECT_EQ(record.nameA.length(), 0u);
  EXPECT_EQ(record.remarkA.length(), 0u);
  EXPECT_STREQ(record.name, "");
  EXPECT_STREQ(record.remark, "");
}

// The Unicode fields keep every character; the code page forms are what the
// list searches and shows, with '?' for what the code page lacks.
TEST_F(RecordFormTest, TheCodePageFormsFollowTheSystemCodePage) {
  const struct {
    const char* charset;
    const char* name;  // code page bytes expected for 台北堃
  } cases[] = {{"BIG5", "\xA5\x78\xA5\x5F?"}, {"UTF-8", "台北堃"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    codePage::setCharset(c.charset);
    TRecordForm form(nullptr);
    form.name->setText(QStringLiteral("台北堃"));
    form.remark->setPlainText(QStringLiteral("台北\n堃"));
    Record record = emptyRecord();
    form.storeRecord(record);
    EXPECT_STREQ(record.name, c.name);
    // The remark is compared after fromAnsi, because 堃 becomes '?' under Big5 but stays itself
    // under UTF-8.
    EXPECT_EQ(fromAnsi(record.remark), QStringLiteral("台北\r\n") + fromAnsi(toAnsi(QStringLiteral("堃"))));
    EXPECT_EQ(utf16LeText(record.nameA), QStringLiteral("台北堃"));
  }
}

TEST_F(RecordFormTest, ATextEndsAtItsFirstZeroCodeUnit) {
  TRecordForm form(nullptr);
  // A QChar(0) inside the text cuts the stored name at that point, so only "ab" is kept.
  form.name->setText(QStringLiteral("ab") + QChar(0) + QStringLiteral("cd"));
  Record record = emptyRecord();
  form.storeRecord(record);
  EXPECT_EQ(bytesOf(record.nameA), (std::vector<int>{'a', 0, 'b', 0}));
}

TEST_F(RecordFormTest, ACharacterOutsideTheCodePageSurvivesSaving) {
  codePage::setCharset("BIG5");
  // This precondition makes sure the round trip really passes a character that the code page
  // cannot hold.
  ASSERT_EQ(toAnsi(QStringLiteral("堃")), "?");  // Big5 has no 堃
  Record record = emptyRecord();
  {
    TRecordForm form(nullptr);
    form.name->setText(QStringLiteral("堃甲"));
    form.remark->setPlainText(QStringLiteral("第一行\n堃"));
    form.storeRecord(record);
  }
  TRecordForm again(nullptr);
  again.loadRecord(record);
  EXPECT_EQ(again.name->text(), QStringLiteral("堃甲"));
  EXPECT_EQ(again.remark->toPlainText(), QStringLiteral("第一行\n堃"));
  // remarkText gives the remark with CR LF line ends, while the box itself shows plain line feeds.
  EXPECT_EQ(again.remarkText(), QStringLiteral("第一行\r\n堃"));
}

struct Closing {
  const char* how;
  std::function<void(TRecordForm&)> act;
  int result;
};

TEST_F(RecordFormTest, SaveIsOkAndEveryOtherWayOutIsCancel) {
  const Closing closings[] = {
      {"key F4", [](TRecordForm&) { pressKey(Qt::Key_F4); }, mrOk},
      {"click save", [](TRecordForm& form) { QTest::mouseClick(form.saveButton, Qt::LeftButton); }, mrOk},
      {"key Esc", [](TRecordForm&) { pressKey(Qt::Key_Escape); }, mrCancel},
      {"click cancel", [](TRecordForm& form) { QTest::mouseClick(form.exitButton, Qt::LeftButton); }, mrCancel},
      {"title bar", [](TRecordForm& form) { form.windowHandle()->close(); }, mrCancel},
      {"Enter in the name box stays there",
       [](TRecordForm& form) {
         // Return in the name box neither closes the dialog nor fills name2; the Escape that
         // follows closes it as a cancel.
         pressKey(Qt::Key_Return);
         EXPECT_TRUE(form.isVisible());
         EXPECT_EQ(form.name2->text(), QString());
         pressKey(Qt::Key_Escape);
       },
       mrCancel},
  };
  for (const Closing& closing : closings) {
    SCOPED_TRACE(closing.how);
    TRecordForm form(nullptr);
    // The action runs once exec has shown the dialog, and exec returns the result set when the
    // action closes it.
    onNextModal([&](QWidget*) { closing.act(form); });
    EXPECT_EQ(form.exec(), closing.result);
  }
}

struct Conversion {
  const char16_t* name;
  const char16_t* name2;
};

// Button1 cuts the name's UTF-16LE bytes at the first zero byte and keeps only whole code units.
// 'a' is 61 00, so its high byte ends the text, and 一 is 00 4E, so it ends the text at once.
TEST_F(RecordFormTest, Button1KeepsTheCodeUnitsBeforeTheNamesFirstZeroByte) {
  const Conversion cases[] = {
      {u"abc", u""},          // 'a' is 61 00
      {u"堃", u"堃"},         // 03 58
      {u"堃中a堃", u"堃中"},  // the zero byte of 'a' ends it
      {u"一", u""},           // 00 4E
      {u"", u""},
  };
  // One form serves every case, and each click overwrites name2 with the new result.
  TRecordForm form(nullptr);
  for (const Conversion& c : cases) {
    SCOPED_TRACE(QString::fromUtf16(c.name).toStdString());
    form.name->setText(QString::fromUtf16(c.name));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_EQ(form.name2->text(), QString::fromUtf16(c.name2));
    EXPECT_EQ(form.name->text(), QString::fromUtf16(c.name));
  }
}

struct CodePageCase {
  const char* charset;
  const char16_t* big5;
  const char16_t* name2;
};

// Button2 reads the big5 box through the current code page, and a character the code page lacks
// comes back as '?'.
TEST_F(RecordFormTest, Button2ConvertsTheCodePageBoxToUnicode) {
  const CodePageCase cases[] = {
      {"BIG5", u"你好", u"你好"},
      {"BIG5", u"堃a", u"?a"},
      {"ISO-8859-1", u"你好", u"??"},
      {"ISO-8859-1", u"é", u"é"},
  };
  for (const CodePageCase& c : cases) {
    SCOPED_TRACE(c.charset);
    codePage::setCharset(c.charset);
    TRecordForm form(nullptr);
    form.big5->setText(QString::fromUtf16(c.big5));
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    EXPECT_EQ(form.name2->text(), QString::fromUtf16(c.name2));
  }
}

// Writes an empty page at `path`, with its folders.
void writePage(const QString& path) {
  // The folders are made first, and opening the file write-only creates it empty.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// Tab moves on from the remark box, which keeps its text, and goes round every control.
TEST_F(RecordFormTest, TabAndShiftTabGoThroughEveryControl) {
  TRecordForm editor(nullptr);
  editor.show();
  activate(&editor);
  const QString remark = editor.remark->toPlainText();
  // The remark check that follows shows that Tab moves focus out of the plain text box instead of
  // being typed into it.
  expectTabOrder(&editor, {editor.name, editor.remark, editor.name2, editor.Button1, editor.big5, editor.Button2,
                           editor.saveButton, editor.exitButton, editor.helpButton});
  EXPECT_EQ(editor.remark->toPlainText(), remark);
}

TEST_F(RecordFormTest, EveryControlHasAnAccessibleNameOfItsOwn) {
  TRecordForm editor(nullptr);
  expectAccessibleNames(&editor);
}

// The help key looks for the page in the working folder first, then in the installed place. When
// neither exists it shows a notice naming both paths and opens nothing.
TEST_F(RecordFormTest, HelpOpensTheWorkingFoldersPageElseTheInstalledOneElseNothing) {
  TempDir dir;
  ASSERT_TRUE(theDatabase().open(uniqueName("help").c_str()));
  const QString own = QString::fromStdString(theDatabase().workingFolder()) + QStringLiteral("/help/Record.htm");
  // Beside the test program's folder, as the installed page is beside the program's.
  const QString installed = installedRecordHelpPage();
  ASSERT_TRUE(installed.endsWith(QStringLiteral("/share/torvik/help/Record.htm"))) << installed.toStdString();
  // The first step expects no page at all, so a leftover installed page would spoil it.
  ASSERT_FALSE(QFileInfo::exists(installed)) << "left over from an earlier run";
  FileOpenCatcher catcher;
  TRecordForm form(nullptr);
  QString notice;
  // pressHelp presses F1 or clicks help, then answers the not-found notice with Return when one is
  // expected. It then makes the form active again and closes it with Escape.
  auto pressHelp = [&form, &notice](bool byKey, bool noPage = false) {
    onNextModal([&form, &notice, byKey, noPage](QWidget*) {
      // The answer is queued before the help press, so the nested notice is closed as soon as it
      // opens.
      if (noPage) onNextModal(answer(notice, Qt::Key_Return));
      if (byKey) pressKey(Qt::Key_F1);
      else QTest::mouseClick(form.helpButton, Qt::LeftButton);
      form.activateWindow();  // again, after a notice
      activate(&form);
      pressKey(Qt::Key_Escape);
    });
    form.exec();
  };

  pressHelp(true, true);
  EXPECT_TRUE(catcher.opened.isEmpty());
  EXPECT_EQ(notice, QStringLiteral("找不到說明檔，這兩個地方都沒有:\n") + own + QStringLiteral("\n") + installed);

  // Once the installed page exists, it is opened.
  writePage(installed);
  pressHelp(false);
  EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(installed)});

  // Once the working folder's page also exists, it is opened in preference to the installed one,
  // and the catcher records a second URL.
  writePage(own);
  pressHelp(true);
  EXPECT_EQ(catcher.opened, (QList<QUrl>{QUrl::fromLocalFile(installed), QUrl::fromLocalFile(own)}));

  // This removes share/torvik and everything under it. rmdir then removes share only if it is
  // empty, so other contents keep it.
  QDir torvik(QFileInfo(installed).absolutePath() + QStringLiteral("/.."));
  torvik.removeRecursively();
  QDir().rmdir(QDir::cleanPath(torvik.absolutePath() + QStringLiteral("/..")));
  theDatabase().close();
}

}  // namespace
