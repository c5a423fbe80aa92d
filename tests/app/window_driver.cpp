/*
 * Drives Qt windows from gtest the way a user would, and checks accessible names and tab order. A
 * global gtest environment creates the one QApplication before any test and deletes it after all
 * of them, and every helper here relies on it. onNextModal queues its act with a zero-delay timer,
 * so the act runs only once a blocking modal call has started its own event loop. answer and
 * chooseInNextFileDialog build acts for onNextModal, and pressKey sends keys to whatever holds the
 * focus at that moment. expectTabOrder walks the focus with visited, and FileOpenCatcher diverts
 * file URLs so the help check can see which page would have opened.
 */
#include "tests/app/window_driver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <tuple>

#include "app/form.h"
#include "app/program.h"
#include "app/yes_no_form.h"

namespace {

// One application object for all tests of a program, with the program's font
// and language.
class QtEnvironment : public testing::Environment {
 public:
  // QApplication keeps references to argc and argv for its whole life, so both live as members of
  // the environment rather than as locals.
  void SetUp() override {
    application = new QApplication(argc, argv);
    useProgramFont();
    useProgramLanguage();
  }
  void TearDown() override { delete application; }

 private:
  int argc = 1;
  // A writable buffer, because argv entries are char* and a string literal is const.
  char name[16] = "torvik_test";
  char* argv[2] = {name, nullptr};
  QApplication* application = nullptr;
};

// gtest takes ownership of the environment and deletes it; the constant exists only so the
// registration runs during static initialisation.
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// QWindow::isActive() already holds for a box while its owner has the focus;
// keys reach the box only once it is the application's active window.
void activate(QWidget* window) {
  // qWaitFor processes events while it polls, up to its default timeout. The ASSERT returns only
  // from this helper, so a caller keeps running after a failure here.
  ASSERT_TRUE(QTest::qWaitFor([window] { return QApplication::activeWindow() == window; }))
      << "window never became active";
}

void onNextModal(std::function<void(QWidget*)> act) {
  // The timer fires on the next pass of whichever event loop is running, which is the modal
  // window's own loop once the caller has opened it, so the window is looked up then rather than
  // now.
  QTimer::singleShot(0, qApp, [act = std::move(act)] {
    // A QPointer turns null if act deletes the window, so the visibility check below never touches
    // a freed widget.
    QPointer<QWidget> window = QApplication::activeModalWidget();
    if (!window) {
      ADD_FAILURE() << "no modal window is open";
      return;
    }
    activate(window);
    act(window);
    // Closing a window that was left open ends its loop, so the call that opened it returns
    // instead of hanging the test.
    if (window && window->isVisible()) {
      ADD_FAILURE() << "the modal window stayed open";
      window->close();
    }
  });
}

namespace {

// How a failing check names a control.
QString nameOf(const QWidget* widget) {
  // Falls back from objectName to the accessible name and then to the class name, so an unnamed
  // plain button prints as QPushButton.
  if (!widget) return QStringLiteral("(none)");
  if (!widget->objectName().isEmpty()) return widget->objectName();
  if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
  return QString::fromLatin1(widget->metaObject()->className());
}

QStringList namesOf(const QList<QWidget*>& widgets) {
  QStringList names;
  for (const QWidget* widget : widgets) names << nameOf(widget);
  return names;
}

// The controls that a key visits from the one with the focus, up to and
// including the first one met twice.
QList<QWidget*> visited(Qt::Key key, Qt::KeyboardModifiers modifiers, qsizetype most) {
  QList<QWidget*> widgets{QApplication::focusWidget()};
  // Stops after at most most+1 entries. For two buttons No and Yes with most 3, the list grows
  // from [No] to [No, Yes] to [No, Yes, No], and the repeat ends the loop.
  while (widgets.size() <= most) {
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    widgets << QApplication::focusWidget();
    // indexOf returns the first occurrence, so an index below the last position means the newest
    // control was already visited.
    if (widgets.indexOf(widgets.back()) < widgets.size() - 1) break;
  }
  return widgets;
}

}  // namespace

void expectAccessibleNames(QWidget* window) {
  const auto isControl = [](const QObject* object) {
    return qobject_cast<const QAbstractButton*>(object) || qobject_cast<const QLineEdit*>(object) ||
           qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractItemView*>(object) ||
           qobject_cast<const QPlainTextEdit*>(object) || qobject_cast<const QTextEdit*>(object);
  };
  QHash<QString, QString> owners;  // accessible name -> the control that has it
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!isControl(widget)) continue;
    // A control nested inside another control belongs to it and is skipped; the walk stops at
    // window, so the window itself never counts as the enclosing control.
    bool part = false;
    for (const QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget())
      part = part || isControl(up);
    if (part) continue;
    // Reads the name a screen reader receives, which can come from the widget's text as well as
    // from its accessibleName.
    const QString name = QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
    const QString control = QStringLiteral("%1 (%2)").arg(nameOf(widget), widget->metaObject()->className());
    if (name.trimmed().isEmpty()) {
      ADD_FAILURE() << control.toStdString() << " has no accessible name";
      continue;
    }
    // A duplicate name is reported and then overwrites the stored owner, so a third control with
    // the same name is paired with the second.
    if (owners.contains(name))
      ADD_FAILURE() << control.toStdString() << " and " << owners[name].toStdString() << " share the name "
                    << name.toStdString();
    owners.insert(name, control);
  }
  EXPECT_FALSE(owners.isEmpty()) << "no controls";
}

void expectTabOrder(QWidget* window, const QList<QWidget*>& order) {
  ASSERT_FALSE(order.isEmpty());
  order.front()->setFocus();
  // setFocus only requests the focus; the wait lets the focus change arrive before any key is
  // sent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == order.front(); }))
      << "the first control takes no focus: " << nameOf(order.front()).toStdString() << " in "
      << nameOf(window).toStdString();
  // For order A, B, C, forward becomes A, B, C, A and backward becomes A, C, B, A, because the
  // loop appends from the last control down to the first.
  QList<QWidget*> forward = order, backward{order.front()};
  forward << order.front();
  for (qsizetype i = order.size() - 1; i >= 0; --i) backward << order[i];
  for (const auto& [key, modifiers, expected] : {std::tuple{Qt::Key_Tab, Qt::NoModifier, forward},
                                                 std::tuple{Qt::Key_Backtab, Qt::ShiftModifier, backward}}) {
    // Allows room for one stray extra step before visited gives up on finding a cycle.
    const QList<QWidget*> seen = visited(key, modifiers, order.size() + 1);
    EXPECT_TRUE(seen == expected) << (key == Qt::Key_Tab ? "Tab" : "Shift+Tab") << " in "
                                  << nameOf(window).toStdString() << "\n  went: " << namesOf(seen).join(", ").toStdString()
                                  << "\n  not:  " << namesOf(expected).join(", ").toStdString();
  }
}

std::function<void(QWidget*)> answer(QString& text, Qt::Key key) {
  // text is captured by reference, so the caller's string must outlive the modal call; it is read
  // after that call returns.
  return [&text, key](QWidget* window) {
    auto* box = qobject_cast<TYesNoForm*>(window);
    ASSERT_NE(box, nullptr) << "not a message box";
    // The text is read before the key press, because the key closes the box.
    text = box->msg->text();
    pressKey(key);
  };
}

void chooseInNextFileDialog(const QString& path) {
  onNextModal([path](QWidget* window) {
    auto* dialog = qobject_cast<QFileDialog*>(window);
    ASSERT_NE(dialog, nullptr) << "the open window is no file dialog";
    // Typed into the name box, as a user does; selectFile() leaves a box that has the focus alone.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr) << "the file dialog has no name box";
    name->setText(path);
    static_cast<QDialog*>(dialog)->accept();
  });
}

void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QWidget* target = QApplication::focusWidget();
  // Falling back to the window lets its shortcuts take the key when none of its controls has the
  // focus.
  if (!target) target = QApplication::activeWindow();
  ASSERT_NE(target, nullptr) << "no window is active";
  QTest::keyClick(target, key, modifiers);
}

// Routes QDesktopServices::openUrl calls for the file scheme to the slot named open; that lookup
// is by name, so open must stay a slot.
FileOpenCatcher::FileOpenCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }

// A scheme has only one handler, so a nested catcher replaces an outer one, and its destructor
// leaves none in place.
FileOpenCatcher::~FileOpenCatcher() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

void expectHelpOpensOnlyAnExistingPage(const std::function<void()>& askForHelp) {
  const QString folder = QString::fromStdString(theDatabase().workingFolder());
  const QString page = folder + QStringLiteral("/help/Record.htm");
  FileOpenCatcher catcher;
  QString notice;
  // Queued before the first request, because with no page the notice is expected to open as a
  // modal box that Return dismisses.
  onNextModal(answer(notice, Qt::Key_Return));
  askForHelp();
  EXPECT_TRUE(catcher.opened.isEmpty()) << "opened without a page";
  EXPECT_TRUE(notice.startsWith(QStringLiteral("找不到說明檔")) && notice.contains(page)) << notice.toStdString();

  ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("help")));
  QFile file(page);
  // An empty file is enough, since the check is only whether the page exists.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // No modal act is queued this time: with the page present, no notice is expected.
  askForHelp();
  EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(page)});
  file.remove();
}
