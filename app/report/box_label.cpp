/*
 * Makes a caption label bound as buddy to its box.
 */
#include "app/report/box_label.h"

#include <QLabel>

QLabel* boxLabel(const QString& caption, QWidget* box) {
  auto* label = new QLabel(caption);
  label->setBuddy(box);
  return label;
}
