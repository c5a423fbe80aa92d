#include "app/record_list_form.h"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QVBoxLayout>

#include <string>

#include "app/program.h"
#include "app/record_form.h"
#include "app/report/box_label.h"
#include "app/report/report_grid.h"
#include "app/report_window.h"
#include "app/tables/tables.h"
#include "app/yes_no_form.h"
#include "engine/query/cursor.h"

namespace {

constexpr int1 recordListGrid = 1;  // ColWidth.type of this window's grid

// The text without leading and trailing blanks and control characters.
QString trimmed(const QString& text) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && text[begin].unicode() <= ' ') begin++;
  while (end > begin && text[end - 1].unicode() <= ' ') end--;
  return text.mid(begin, end - begin);
}

// A search for the name as the list shows it. The condition on the name's
// code page copy finds the candidates, where a character that the code page
// lacks, stored there as '?', stands as '_' (any one character); the Unicode
// name decides among them, unless a record has none (another program wrote
// its code page text only). As in the condition, '%' and '_' are pattern
// characters and a single quote ends the pattern.
class NameSearch {
 public:
  explicit NameSearch(const QString& typed) {
    if (typed.isEmpty()) return;
    std::string text;
    for (const char32_t c : typed.toUcs4()) {
      const QString character = QString::fromUcs4(&c, 1);
      const std::string bytes = toAnsi(character);
      text += fromAnsi(bytes) == character ? bytes : "_";
    }
    condition_ = "name like '%" + text + "%'";
    QString pattern = QStringLiteral("%") + typed + QStringLiteral("%");
    if (const qsizetype quote = pattern.indexOf(QLatin1Char('\'')); quote >= 0) pattern.truncate(quote);
    QString expression;
    for (const QChar c : pattern)
      expression += c == u'%'   ? QStringLiteral(".*")
                    : c == u'_' ? QStringLiteral(".")
                                : QRegularExpression::escape(QString(c));
    unicode_.setPattern(QRegularExpression::anchoredPattern(expression));
    unicode_.setPatternOptions(QRegularExpression::DotMatchesEverythingOption);
  }

  // The select's condition; empty for every record.
  const std::string& condition() const { return condition_; }
  // Whether a record that the condition found has the name searched for.
  bool matches(const QString& unicodeName) const {
    return condition_.empty() || unicodeName.isEmpty() || unicode_.match(unicodeName).hasMatch();
  }

 private:
  std::string condition_;
  QRegularExpression unicode_;
};

// The remark as the editor shows it; a record that another program wrote
// with its code page text only shows that.
QString remarkOf(const Record& record) {
  return record.remarkA.length() > 0 ? utf16LeText(record.remarkA) : fromAnsi(record.remark);
}

bool isEnter(const QKeyEvent* key) { return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter; }

void setCell(QTableWidget* grid, int row, int column, const QString& text) {
  grid->setItem(row, column, new QTableWidgetItem(text));
}

}  // namespace

TRecordListForm::TRecordListForm(QWidget* owner) : TForm(owner) {
  setWindowTitle(QStringLiteral("資料列表"));
  resize(1024, 700);
  setResizable(QSize(720, 480));
  setWindowState(Qt::WindowMaximized);

  insertAction = newAction(
      "insertAction", QStringLiteral("加入 F2"), Qt::Key_F2, [this] { insertActionExecute(); },
      QStringLiteral("加入資料"));
  updateAction = newAction(
      "updateAction", QStringLiteral("更改 F3"), Qt::Key_F3, [this] { updateActionExecute(); },
      QStringLiteral("更改資料"));
  deleteAction = newAction(
      "deleteAction", QStringLiteral("刪除 F4"), Qt::Key_F4, [this] { deleteActionExecute(); },
      QStringLiteral("刪除資料"));
  printAction = newAction(
      "printAction", QStringLiteral("列印 F11"), Qt::Key_F11, [this] { printActionExecute(); },
      QStringLiteral("列印資料"));
  helpAction = newAction("helpAction", QStringLiteral("說明 F1"), Qt::Key_F1, [this] { helpActionExecute(); });
  closeAction = newAction("closeAction", QStringLiteral("關閉 Esc"), Qt::Key_Escape, [this] { closeActionExecute(); });

  actionPanel = newActionPanel({{&insertButton, insertAction},
                                {&updateButton, updateAction},
                                {&deleteButton, deleteAction},
                                {&printButton, printAction},
                                {&helpButton, helpAction},
                                {&closeButton, closeAction}},
                               QSize(110, 48), Align::Left);
  for (QPushButton* button : {insertButton, updateButton, deleteButton, printButton, helpButton, closeButton}) {
    button->setAutoDefault(false);
  }

  name = new QLineEdit;
  name->setObjectName(QStringLiteral("name"));
  name->installEventFilter(this);
  searchButton = new QPushButton(QStringLiteral("尋找"));
  searchButton->setObjectName(QStringLiteral("searchButton"));
  searchButton->setAutoDefault(false);
  total = new QLabel(QStringLiteral("總數: 0"));
  total->setObjectName(QStringLiteral("total"));
  auto* search = new QHBoxLayout;
  search->addWidget(boxLabel(QStringLiteral("名稱:"), name));
  search->addWidget(name, 1);
  search->addWidget(searchButton);
  search->addSpacing(24);
  search->addWidget(total, 1);

  grid = new QTableWidget;
  grid->setObjectName(QStringLiteral("grid"));
  grid->setAccessibleName(QStringLiteral("資料列表"));
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab goes on to the next control; the arrow keys move between rows.
  grid->setTabKeyNavigation(false);
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setMinimumSectionSize(1);
  grid->verticalHeader()->setDefaultSectionSize(21);
  grid->horizontalHeader()->setMinimumSectionSize(1);
  grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grid->horizontalHeader()->setHighlightSections(false);
  grid->installEventFilter(this);
  grid->viewport()->installEventFilter(this);

  auto* page = new QVBoxLayout(this);
  page->addWidget(actionPanel);
  page->addLayout(search);
  page->addWidget(grid, 1);

  connect(searchButton, &QPushButton::clicked, this, [this] { guarded(this, [this] { searchButtonClick(); }); });
  connect(grid, &QTableWidget::doubleClicked, this, [this] { guarded(this, [this] { gridDblClick(); }); });

  grid->setColumnCount(3);
  grid->setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("名稱"), QStringLiteral("備註")});
  const int defaultWidths[] = {1, 100, 300};
  for (int column = 0; column < 3; column++) grid->setColumnWidth(column, defaultWidths[column]);

  dbCursor<ColWidth> widths(dbViewOnly);
  if (widths.select("type=1") > 0) {
    do {
      grid->setColumnWidth(widths->col, widths->width);
    } while (widths.next());
  } else {
    // The first opening saves the defaults; fillGrid commits them.
    for (int column = 0; column < grid->columnCount(); column++)
      insert(ColWidth{recordListGrid, static_cast<int1>(column), static_cast<int2>(grid->columnWidth(column))});
  }
  fillGrid();

  // Only column 0 keeps its saved width.
  grid->setColumnCount(5);
  grid->setHorizontalHeaderLabels(
      {QStringLiteral("ID"), QStringLiteral("名稱"), QStringLiteral("備註"), QString(), QString()});
  for (int column = 1; column < 5; column++) grid->setColumnWidth(column, 100 * column);
  grid->setFocus();
}

void TRecordListForm::fillGrid() {
  const NameSearch search(trimmed(name->text()));
  dbCursor<Record> records(dbViewOnly);
  grid->setRowCount(0);
  if (records.select(search.condition().c_str()) > 0) {
    do {
      const QString shownName = utf16LeText(records->nameA);
      if (!search.matches(shownName)) continue;
      const int row = grid->rowCount();
      grid->insertRow(row);
      setCell(grid, row, 0, QString::number(records.currentId()));
      setCell(grid, row, 1, shownName);
      setCell(grid, row, 2, remarkOf(*records.get()));
    } while (records.next());
    if (grid->rowCount() > 0) grid->selectRow(0);
  }
  total->setText(QStringLiteral("總數: ") + QString::number(grid->rowCount()));
  theDatabase().commit();
}

int TRecordListForm::selectedRow() const {
  int top = -1;
  for (const QTableWidgetSelectionRange& range : grid->selectedRanges())
    if (top < 0 || range.topRow() < top) top = range.topRow();
  return top;
}

unsigned TRecordListForm::recordIdAt(int row) const { return grid->item(row, 0)->text().toUInt(); }

void TRecordListForm::insertActionExecute() {
  TRecordForm editor(this);
  if (editor.exec() != mrOk) return;
  Record record{"", 0, "", 0, dbArray<int1>(), dbArray<int1>()};
  editor.storeRecord(record);
  insert(record);
  fillGrid();
}

void TRecordListForm::updateActionExecute() {
  const int row = selectedRow();
  if (row < 0) {
    showMessage(QStringLiteral("沒有選擇資料."), this);
    return;
  }
  TRecordForm editor(this);
  {
    dbCursor<Record> record(dbViewOnly);
    editor.loadRecord(*record.at(dbReference<Record>(recordIdAt(row))));
  }
  // No transaction stays open while the user edits.
  theDatabase().commit();
  if (editor.exec() != mrOk) return;

  dbCursor<Record> record(dbForUpdate);
  editor.storeRecord(*record.at(dbReference<Record>(recordIdAt(row))));
  grid->item(row, 1)->setText(editor.nameText());
  grid->item(row, 2)->setText(editor.remarkText());
  record.update();
  // The program makes no commit at its end: what waits for a later one is lost.
  theDatabase().commit();
}

void TRecordListForm::deleteActionExecute() {
  const int row = selectedRow();
  if (row < 0) {
    showMessage(QStringLiteral("沒有選擇資料."), this);
    return;
  }
  dbCursor<Record> record(dbForUpdate);
  record.at(dbReference<Record>(recordIdAt(row)));
  if (!askYesNo(QStringLiteral("刪除資料 '") + fromAnsi(record->name) + QStringLiteral("' 嗎?"), this, false)) return;
  record.remove();
  fillGrid();
}

void TRecordListForm::printActionExecute() {
  // The report keeps the grid for its export: made first, it goes last.
  const report::TableWidgetGrid printed(*grid);
  showReport(this, printed, windowTitle(), total->text(), 5);
}

void TRecordListForm::helpActionExecute() { openRecordHelp(this); }

void TRecordListForm::closeActionExecute() { close(); }

void TRecordListForm::searchButtonClick() { fillGrid(); }

void TRecordListForm::gridDblClick() { updateActionExecute(); }

bool TRecordListForm::searchKeyPress(const QKeyEvent* key) {
  if (!isEnter(key)) return false;
  fillGrid();
  return true;
}

void TRecordListForm::gridKeyPress(const QKeyEvent* key) {
  if (isEnter(key)) gridDblClick();
}

bool TRecordListForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride && watched == grid &&
      static_cast<const QKeyEvent*>(event)->key() == Qt::Key_F2) {
    // The grid claims F2 as its edit key even with editing off; here it inserts.
    event->ignore();
    return true;
  }
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (watched == name) {
      bool discarded = false;
      guarded(this, [&] { discarded = searchKeyPress(key); });
      if (discarded) return true;
    } else if (watched == grid) {
      guarded(this, [&] { gridKeyPress(key); });
    }
  } else if (event->type() == QEvent::MouseButtonDblClick && watched == grid->viewport() &&
             !grid->indexAt(static_cast<const QMouseEvent*>(event)->position().toPoint()).isValid()) {
    // The grid reports double clicks on its cells only.
    guarded(this, [this] { gridDblClick(); });
  }
  return TForm::eventFilter(watched, event);
}

void TRecordListForm::FormClose() {
  dbCursor<ColWidth> widths(dbForUpdate);
  if (widths.select("type=1") > 0) {
    do {
      widths->width = static_cast<int2>(grid->columnWidth(widths->col));
      widths.update();
    } while (widths.next());
  }
  // The program makes no commit at its end: what waits for a later one is lost.
  theDatabase().commit();
}

void TRecordListForm::done(int result) {
  guarded(this, [this] { FormClose(); });
  TForm::done(result);
}
