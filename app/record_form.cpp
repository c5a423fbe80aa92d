/*
 * Implements the record editor dialog and the helpers that move its texts to and from a Record.
 * Name and remark travel both as UTF-16LE byte arrays (nameA, remarkA), built low byte first, and
 * as code page copies that storeRecord adds to the dialog's buffer. loadRecord fills the boxes
 * from the byte arrays only, and storeRecord cuts each text at its first zero code unit before
 * writing both forms back. The help functions look for Record.htm in the database's working
 * folder, then beside the program, and open the first that exists.
 */
#include "app/record_form.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/program.h"
#include "app/report/box_label.h"
#include "app/yes_no_form.h"

namespace {

// The text up to its first zero code unit.
QString beforeZero(const QString& text) {
  // indexOf gives -1 when there is no zero, and then the whole text is kept.
  const qsizetype zero = text.indexOf(QChar(0));
  return zero < 0 ? text : text.left(zero);
}

std::vector<int1> utf16LeBytes(const QString& text) {
  std::vector<int1> bytes;
  bytes.reserve(2 * static_cast<size_t>(text.size()));
  for (QChar unit : text) {
    // Low byte first: 'A' (0x0041) gives 0x41 then 0x00, the order utf16LeText reads back.
    bytes.push_back(static_cast<int1>(unit.unicode() & 0xFF));
    bytes.push_back(static_cast<int1>(unit.unicode() >> 8));
  }
  return bytes;
}

dbArray<int1> utf16LeArray(const QString& text) {
  const std::vector<int1> bytes = utf16LeBytes(text);
  return dbArray<int1>(bytes.data(), bytes.size());
}

}  // namespace

QString utf16LeText(const dbArray<int1>& bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.base());
  QString text;
  // The i + 1 bound drops a last odd byte: five bytes give two code units and byte 4 is never
  // read.
  for (size_t i = 0; i + 1 < bytes.length(); i += 2) {
    // Bytes 0x41, 0x00 give unit 0x0041, 'A'.
    const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;
    text.append(QChar(unit));
  }
  return text;
}

QString installedRecordHelpPage() {
  // cleanPath folds "." and ".." out of the joined path, so the message in openRecordHelp shows a
  // plain path.
  return QDir::cleanPath(
      QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral(TORVIK_INSTALLED_HELP_PAGE)));
}

namespace {

QString workingFolderHelpPage() {
  return QString::fromStdString(theDatabase().workingFolder()) + QStringLiteral("/help/Record.htm");
}

}  // namespace

QString recordHelpPage() {
  // The working folder comes first, so a page there wins over the installed one.
  for (const QString& page : {workingFolderHelpPage(), installedRecordHelpPage()})
    if (QFileInfo(page).isFile()) return page;
  return {};
}

void openRecordHelp(QWidget* owner) {
  const QString page = recordHelpPage();
  // Empty only when neither place holds a file; the message names both paths it tried.
  if (page.isEmpty()) {
    showMessage(QStringLiteral("找不到說明檔，這兩個地方都沒有:\n%1\n%2")
                    .arg(QDir::toNativeSeparators(workingFolderHelpPage()),
                         QDir::toNativeSeparators(installedRecordHelpPage())),
                owner);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}

TRecordForm::TRecordForm(QWidget* owner) : TForm(owner) {
  setWindowTitle(QStringLiteral("資料"));
  resize(640, 420);
  setResizable(QSize(480, 320));

  saveAction = newAction(
      "saveAction", QStringLiteral("儲存 F4"), Qt::Key_F4, [this] { saveActionExecute(); }, QStringLiteral("儲存"));
  exitAction = newAction(
      "exitAction", QStringLiteral("取消 Esc"), Qt::Key_Escape, [this] { exitActionExecute(); },
      QStringLiteral("取消"));
  helpAction = newAction("helpAction", QStringLiteral("說明 F1"), Qt::Key_F1, [this] { helpActionExecute(); });

  name = new QLineEdit(QStringLiteral("堃"));
  name->setObjectName(QStringLiteral("name"));
  remark = new QPlainTextEdit(QStringLiteral("remark\n堃\n堃"));
  remark->setObjectName(QStringLiteral("remark"));
  // Tab goes on to the next control: a remark holds no tab characters.
  remark->setTabChangesFocus(true);
  name2 = new QLineEdit;
  name2->setObjectName(QStringLiteral("name2"));
  big5 = new QLineEdit(QStringLiteral("你好"));
  big5->setObjectName(QStringLiteral("big5"));
  Button1 = new QPushButton(QStringLiteral("Button1"));
  Button1->setObjectName(QStringLiteral("Button1"));
  Button2 = new QPushButton(QStringLiteral("BIG5 To UNI"));
  Button2->setObjectName(QStringLiteral("Button2"));

  // The conversion boxes have no label; screen readers and test tools know them by these names.
  name2->setAccessibleName(QStringLiteral("轉換結果"));
  big5->setAccessibleName(QStringLiteral("BIG5 文字"));
  auto* fields = new QGridLayout;
  fields->addWidget(boxLabel(QStringLiteral("名稱:"), name), 0, 0);
  fields->addWidget(name, 0, 1, 1, 2);
  fields->addWidget(boxLabel(QStringLiteral("備註:"), remark), 1, 0, Qt::AlignTop);
  fields->addWidget(remark, 1, 1, 1, 2);
  fields->addWidget(name2, 2, 1);
  fields->addWidget(Button1, 2, 2);
  fields->addWidget(big5, 3, 1);
  fields->addWidget(Button2, 3, 2);
  fields->setRowStretch(1, 1);

  actionPanel = newActionPanel({{&saveButton, saveAction}, {&exitButton, exitAction}, {&helpButton, helpAction}},
                               QSize(120, 40), Align::Right);
  // Enter in a box stays in the box; only the actions' keys answer the dialog.
  for (QPushButton* button : {Button1, Button2, saveButton, exitButton, helpButton}) button->setAutoDefault(false);

  auto* page = new QVBoxLayout(this);
  page->addLayout(fields, 1);
  page->addWidget(actionPanel);

  connect(Button1, &QPushButton::clicked, this, [this] { guarded(this, [this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { guarded(this, [this] { Button2Click(); }); });
  name->setFocus();
}

QString TRecordForm::nameText() const { return beforeZero(name->text()); }

QString TRecordForm::remarkText() const {
  return beforeZero(remark->toPlainText().replace(QChar('\n'), QStringLiteral("\r\n")));
}

void TRecordForm::loadRecord(const Record& record) {
  name->setText(utf16LeText(record.nameA));
  // The editor breaks lines at LF, so the CR LF that remarkText writes is turned back: "a\r\nb"
  // shows as two lines.
  remark->setPlainText(utf16LeText(record.remarkA).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void TRecordForm::storeRecord(Record& record) {
  // Both texts are read once, so the UTF-16LE bytes and the code page copies come from the same
  // cut text.
  const QString nameUnicode = nameText(), remarkUnicode = remarkText();
  record.nameA = utf16LeArray(nameUnicode);
  record.remarkA = utf16LeArray(remarkUnicode);
  // addText's result points into buffer, so record.name is only good while this dialog lives.
  record.name = buffer.addText(toAnsi(nameUnicode).c_str());
  record.remark = buffer.addText(toAnsi(remarkUnicode).c_str());
}

// exec returns this result to the caller, which stores the record only on mrOk.
void TRecordForm::saveActionExecute() { setModalResult(mrOk); }

void TRecordForm::exitActionExecute() { setModalResult(mrCancel); }

void TRecordForm::helpActionExecute() { openRecordHelp(this); }

// name2 gets the name's code units whose bytes all come before the name's
// first zero byte: an ASCII first letter already ends it.
void TRecordForm::Button1Click() {
  // Example: "你A" gives bytes 60 4F 41 00; strlen stops at index 3, 3 / 2 is 1, so name2 shows
  // "你".
  const std::vector<int1> bytes = utf16LeBytes(name->text());
  char* copy = buffer.reserve(static_cast<nat4>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), copy);
  // The added zero stops strlen when none of the name's bytes is zero.
  copy[bytes.size()] = '\0';
  name2->setText(name->text().left(static_cast<qsizetype>(strlen(copy) / 2)));
}

// A round trip through the code page: a character it lacks comes back as '?'.
void TRecordForm::Button2Click() { name2->setText(fromAnsi(toAnsi(big5->text()))); }
