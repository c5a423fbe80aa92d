// The program's file dialog: Qt's own (not the desktop's), so that it reads
// the same on every desktop. Its list shows sizes as "2 位元組" or "1.5 KB"
// and dates as "2026/12/13 22:34", each column as wide as its texts: Taiwan's
// date format would show its part of the day as a literal "B"
// ("2026/12/13 B22:34"), cut short in the column, and a size as "2 byte".
#pragma once

#include <QFileDialog>

class TFileDialog : public QFileDialog {
  Q_OBJECT

 public:
  explicit TFileDialog(QWidget* owner, const QString& caption = {});
};
