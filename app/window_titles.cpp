#include "app/window_titles.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

// Last: Xlib's macros (Status, None, KeyPress, ...) would clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

class TitleWriter : public QObject {
 public:
  TitleWriter(QObject* parent, Display* display) : QObject(parent), display(display) {}

 protected:
  // Qt writes WM_NAME when it makes a window's native window, and when the
  // title changes before it sends WindowTitleChange.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::WinIdChange && type != QEvent::Show && type != QEvent::WindowTitleChange) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && widget->isWindow() && widget->testAttribute(Qt::WA_WState_Created)) write(*widget);
    return false;
  }

 private:
  void write(const QWidget& window) {
    QByteArray title = window.windowTitle().toUtf8();
    char* texts[] = {title.data()};
    XTextProperty property;
    // From UTF-8 whatever the locale; XStdICCTextStyle gives STRING or COMPOUND_TEXT.
    if (Xutf8TextListToTextProperty(display, texts, 1, XStdICCTextStyle, &property) < 0) return;
    XSetWMName(display, static_cast<Window>(window.winId()), &property);
    XFree(property.value);
    XFlush(display);
  }

  Display* display;
};

}  // namespace

void useReadableWindowTitles() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return;
  qGuiApp->installEventFilter(new TitleWriter(qGuiApp, x11->display()));
}
