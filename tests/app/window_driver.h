// Drives windows the way a user does: keys go to the widget that has the focus,
// and a modal window that a call opens is acted on from inside its own loop.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <ostream>

// Lets failing checks show texts readably.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

// Runs `act` on the next modal window as soon as it is shown and active. The
// act must close it; a window it leaves open fails the test and is closed, so
// that the call that opened it returns.
void onNextModal(std::function<void(QWidget*)> act);

// An act for onNextModal on a notice or a question (TYesNoForm): keeps its
// text, then presses the key.
std::function<void(QWidget*)> answer(QString& text, Qt::Key key);

// Picks path in the file dialog that the next call opens, and accepts it.
void chooseInNextFileDialog(const QString& path);

// Presses and releases a key, with the modifiers held, where the keyboard
// focus is (the active window itself when none of its controls has it).
void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// Waits until the window is active, so that its shortcuts take keys.
void activate(QWidget* window);

// Checks that every box, list and button of the window has an accessible
// name of its own, the one a screen reader or a test tool knows it by; the
// parts of a control (a drop-down's list, a grid's corner button) go with it.
void expectAccessibleNames(QWidget* window);

// Checks that Tab takes the focus through `order` and round to its first
// control again, and that Shift+Tab goes the same way back. The window must
// be shown and active.
void expectTabOrder(QWidget* window, const QList<QWidget*>& order);

// While it lives, takes the local files that windows hand to the desktop to
// open, instead of opening them.
class FileOpenCatcher : public QObject {
  Q_OBJECT

 public:
  FileOpenCatcher();
  ~FileOpenCatcher() override;

  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened << url; }
};

// Asks for help through askForHelp twice: before the help page exists under
// the database's working folder, when nothing may be opened and a notice
// says so, and after the page was made, when exactly the page is opened.
// Removes the page again.
void expectHelpOpensOnlyAnExistingPage(const std::function<void()>& askForHelp);
