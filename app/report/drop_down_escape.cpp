#include "app/report/drop_down_escape.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>

namespace {

// The key first comes to the open list's view as a shortcut override: taking
// it there keeps the window's shortcuts from seeing it, and the list closes
// on the key press that follows.
class EscapeKeeper : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ShortcutOverride &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
      event->accept();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

void keepEscapeInOpenList(QComboBox* list) { list->view()->installEventFilter(new EscapeKeeper(list)); }
