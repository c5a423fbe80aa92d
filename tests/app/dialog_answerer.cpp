/*
 * Answers message boxes as they appear. It watches the whole application for its lifetime, records
 * the text of each TYesNoForm or QMessageBox as it shows, and queues that box's answer. The filter
 * always returns false, so no event is consumed.
 */
#include "tests/app/dialog_answerer.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/yes_no_form.h"

DialogAnswerer::DialogAnswerer(bool yes) : yesAnswer(yes) { qApp->installEventFilter(this); }

DialogAnswerer::~DialogAnswerer() { qApp->removeEventFilter(this); }

// The answer waits for the box's own loop, which starts right after the showing.
bool DialogAnswerer::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Show) return false;
  if (auto* box = qobject_cast<TYesNoForm*>(watched)) {
    messages << box->msg->text();
    // When the No button is hidden the box is a notice, and Yes is its only answer.
    QPushButton* answer = box->NoButton->isHidden() || yesAnswer ? box->YesButton : box->NoButton;
    QTimer::singleShot(0, answer, [answer] { answer->click(); });
  } else if (auto* box = qobject_cast<QMessageBox*>(watched)) {
    // The informative text is added on a new line only when there is one.
    errors << (box->informativeText().isEmpty() ? box->text() : box->text() + '\n' + box->informativeText());
    errorDetails << box->detailedText();
    QTimer::singleShot(0, box, [box] { box->accept(); });
  }
  return false;
}
