/*
 * Lays out items in rows through one routine, arrange. setGeometry runs it to place the items and
 * heightForWidth runs it only to measure, so the height reported for a width matches the rows
 * later placed at that width. sizeHint and minimumSize give the two ends of the range: every item
 * in one row, and the widest item alone.
 */
#include "app/report/flow_layout.h"

#include <QWidget>

#include <algorithm>
#include <vector>

FlowLayout::FlowLayout(QWidget* parent) : QLayout(parent) {}

// The layout owns its items: takeAt removes them one by one until it answers null.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
  // An index out of range answers null, as QLayout expects of takeAt.
  return index >= 0 && index < items.size() ? items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

// One row of every item: what the layout asks for on a wide screen.
QSize FlowLayout::sizeHint() const {
  const QMargins m = contentsMargins();
  int width = 0, height = 0, placed = 0;
  for (const QLayoutItem* item : items) {
    if (item->isEmpty()) continue;
    width += item->sizeHint().width() + (placed++ > 0 ? spacing() : 0);
    height = std::max(height, item->sizeHint().height());
  }
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

// The widest item: no narrower width can show every item whole.
QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  // A negative spacing() is treated as no gap.
  const int gap = std::max(spacing(), 0);
  int y = area.y();
  std::vector<std::pair<QLayoutItem*, int>> row;  // items of the row with their x
  int x = area.x(), rowHeight = 0;
  auto endRow = [&] {
    if (apply)
      for (auto [item, left] : row) {
        const QSize size = item->sizeHint();
        item->setGeometry(QRect(QPoint(left, y + (rowHeight - size.height()) / 2), size));
      }
    y += rowHeight + gap;
    row.clear();
    x = area.x();
    rowHeight = 0;
  };
  for (QLayoutItem* item : items) {
    if (item->isEmpty()) continue;
    const QSize size = item->sizeHint();
    // A new row starts only when the current row already holds an item, so an item wider than the
    // area gets a row of its own instead of leaving an empty row before it. The right edge is
    // inclusive, hence the +1.
    if (!row.empty() && x + size.width() > area.right() + 1) endRow();
    row.emplace_back(item, x);
    x += size.width() + gap;
    rowHeight = std::max(rowHeight, size.height());
  }
  if (!row.empty()) endRow();
  // y has moved past one trailing gap after the last row. With rows 20 and 30 high and a gap of
  // 16, y - area.y() is 82 and used is 66; with no rows, used is 0.
  const int used = y == area.y() ? 0 : y - gap - area.y();
  return used + contentsMargins().top() + contentsMargins().bottom();
}
