/*
 * Gives every window its shared behaviour: commands are actions whose handlers run under guarded,
 * buttons follow and trigger those actions, forms open centred, and Esc closes a form only through
 * an action. The program-wide pieces live here too: the error boxes of guarded and showFailure
 * with the failure log, the conversion between QString and the code page, and the font and
 * Traditional Chinese texts installed at start.
 */
#include "app/form.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStringDecoder>
#include <QTranslator>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "wrapper/code_page.h"

TForm::TForm(QWidget* owner) : QDialog(owner) {}

// QDialog's own reject would return 0, which is mrNone; a close by the title bar has to read as
// mrCancel.
void TForm::reject() { done(mrCancel); }

QAction* TForm::newAction(const char* name, const QString& caption, const QKeySequence& shortcut,
                          std::function<void()> handler, const QString& hint) {
  auto* action = new QAction(caption, this);
  action->setObjectName(QString::fromLatin1(name));
  action->setShortcut(shortcut);
  // WindowShortcut together with addAction makes the key work anywhere in the form, even when no
  // widget shows the action.
  action->setShortcutContext(Qt::WindowShortcut);
  action->setStatusTip(hint);
  if (handler)
    connect(action, &QAction::triggered, this, [this, handler = std::move(handler)] { guarded(this, handler); });
  addAction(action);
  return action;
}

void TForm::bindButton(QPushButton* button, QAction* action) {
  button->setText(action->text());
  button->setToolTip(action->statusTip());
  button->setEnabled(action->isEnabled());
  connect(action, &QAction::enabledChanged, button, &QPushButton::setEnabled);
  // A click goes through the action, so a disabled action cannot run from its button, and its
  // handler stays guarded.
  connect(button, &QPushButton::clicked, action, [action] { action->trigger(); });
}

QFrame* TForm::newActionPanel(std::initializer_list<ActionButton> buttons, QSize buttonSize, Align align) {
  auto* panel = new QFrame;
  panel->setObjectName(QStringLiteral("actionPanel"));
  panel->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(panel);
  if (align == Align::Right) row->addStretch();
  for (const ActionButton& b : buttons) {
    *b.button = new QPushButton;
    (*b.button)->setObjectName(b.action->objectName().replace(QStringLiteral("Action"), QStringLiteral("Button")));
    (*b.button)->setMinimumSize(buttonSize);
    bindButton(*b.button, b.action);
    row->addWidget(*b.button);
  }
  if (align == Align::Left) row->addStretch();
  return panel;
}

void TForm::setResizable(QSize minimum) {
  setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
  setSizeGripEnabled(true);
  setMinimumSize(minimum);
}

void TForm::showEvent(QShowEvent* event) {
  if (QScreen* where = screen()) {
    const QRect free = where->availableGeometry();
    QRect frame = frameGeometry();
    frame.moveCenter(free.center());
    // Centring alone would push a frame larger than the free area above or left of it, so the top
    // left is clamped to the free area's. For example, a 900 pixel frame on a 740 pixel free area
    // starting at y = 0 would start at y = -80 and is moved to 0.
    move(std::max(frame.left(), free.left()), std::max(frame.top(), free.top()));
  }
  QDialog::showEvent(event);
}

void TForm::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel))
    QWidget::keyPressEvent(event);
  else
    QDialog::keyPressEvent(event);
}

namespace {

// The program's own messages are UTF-8; what the engine reports of files and
// texts is in the code page.
QString messageText(const char* message) {
  // Stateless, so hasError reports on this text alone; any malformed byte sends the whole text
  // through the code page instead.
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString text = utf8(QByteArrayView(message));
  return utf8.hasError() ? fromAnsi(message) : text;
}

}  // namespace

void guarded(QWidget* parent, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    QMessageBox::critical(parent, QCoreApplication::applicationName(),
                          QStringLiteral("發生錯誤:\n") + messageText(error.what()));
  }
}

void showFailure(const Failure& failure, QWidget* parent) {
  const std::string when = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
  // The log keeps the text on one line, each newline becoming a space; the detail's following
  // lines are indented by two spaces.
  const std::string logged = toAnsi(QString::fromUtf8(failure.text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
  QString detail = messageText(failure.detail.c_str());
  std::fprintf(stderr, "torvik: %s %s: %s\n  %s\n", when.c_str(), failureKindName(failure.kind), logged.c_str(),
               toAnsi(QString(detail).replace(QLatin1Char('\n'), QStringLiteral("\n  "))).c_str());
  // Flushed at once, so the log holds the failure even if the process ends while the box is open.
  std::fflush(stderr);
  // The cause, then what to do below it, each in lines that the box does not break.
  const QString text = QString::fromUtf8(failure.text);
  // The text's first line is the box's main text, and the rest is its informative text.
  QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text.section(u'\n', 0, 0), QMessageBox::Ok,
                  parent);
  box.setInformativeText(text.section(u'\n', 1));
  // The minimum width keeps the box from wrapping those lines.
  box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: 34em; }"));
  box.setDetailedText(detail);
  box.exec();
}

std::string toAnsi(const QString& text) {
  return codePage::fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

QString fromAnsi(std::string_view text) {
  std::u16string wide = codePage::toUtf16(text);
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

void useProgramFont() {
  QFont font;
  font.setFamilies({QStringLiteral("AR PL UMing TW"), QStringLiteral("Noto Sans CJK TC")});
  font.setPixelSize(16);
  QApplication::setFont(font);
}

namespace {

// Texts of Qt that its zh_TW translation lacks: the types a file list shows.
class MissingQtTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;

  // A QTranslator with no file loaded counts as empty; this one holds its texts in code, so it
  // never reports empty.
  bool isEmpty() const override { return false; }

  QString translate(const char* context, const char* source, const char*, int) const override {
    // An empty result for any other context or source lets the lookup go on to the other
    // translators.
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    static const std::pair<const char*, const char*> texts[] = {
        {"Folder", "資料夾"}, {"Drive", "磁碟"}, {"File", "檔案"}, {"Shortcut", "捷徑"}, {"Unknown", "不明"}};
    for (const auto& [english, chinese] : texts)
      if (qstrcmp(source, english) == 0) return QString::fromUtf8(chinese);
    return {};
  }
};

}  // namespace

void useProgramLanguage() {
  const QLocale taiwan(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
  QLocale::setDefault(taiwan);
  // Qt searches translators in reverse order of installation, so the qtbase translation installed
  // next is asked first and these texts fill only what it lacks.
  QCoreApplication::installTranslator(new MissingQtTexts(QCoreApplication::instance()));
  auto* qtTexts = new QTranslator(QCoreApplication::instance());
  // When no qtbase file for Taiwan's Chinese is found, only the added texts are installed.
  if (qtTexts->load(taiwan, QStringLiteral("qtbase"), QStringLiteral("_"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(qtTexts);
}
