// A layout that places its items left to right and starts a new row where the
// next item does not fit the width: a tool bar that wraps on a narrow screen
// and stays one row on a wide one. Items keep their size hints; a row is as
// high as its highest item, and each item is centred in its row's height.
#pragma once

#include <QLayout>
#include <QList>

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items.size()); }
  QLayoutItem* itemAt(int index) const override { return items.value(index); }
  QLayoutItem* takeAt(int index) override;

  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Places the items in `rect` (only measures when `apply` is false) and
  // answers the height they take.
  int arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items;
};
