/*
 * Builds and runs the report preview window: a wrapping tool bar above a scrolling PagePreview of
 * the form's ReportDocument, with a status bar for the page count and the current page. Callers
 * fill the document with printHeader and printGrid. The first show then runs FormShow, which sets
 * the page range and the navigation buttons. done runs FormClose, so the paper setup is saved
 * however the window closes. Paper choices and Enter in the page or size boxes change the document
 * and tell the preview. Printing and export go through the replaceable factory and hook members,
 * and their exceptions become messages.
 */
#include "app/report/print_preview_form.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QUrl>
#include <QVBoxLayout>

#include "app/report/box_label.h"
#include "app/report/drop_down_escape.h"
#include "app/report/file_dialog.h"
#include "app/report/flow_layout.h"
#include "app/report/page_painter.h"
#include "app/report/page_preview.h"
#include "app/report/paper_size.h"
#include "app/report/report_export.h"
#include "app/report/report_layout.h"

using namespace report;

namespace {

// The footer check box switches between these two captions; paintPage fills in their placeholders.
const QString kFooterWithDate = QStringLiteral("總 {NUMPAGES} 頁   第 {PAGE} 頁  列印日期: {DATE} {TIME}");
const QString kFooterPlain = QStringLiteral("總 {NUMPAGES} 頁   第 {PAGE} 頁");
const QColor kReadOnlyBoxColour(0xC0, 0xC0, 0xC0);  // silver
constexpr int kPanelWidth = 100;
// Added to each side of the text before the style adds the frame.
constexpr int kNumberBoxPadding = 3;  // a line edit's own inner margin, each side

// Gives up to 15 significant digits with no fixed decimals, so 297 shows as "297" and 215.9 as
// "215.9".
QString generalNumber(double value) { return QString::number(value, 'g', 15); }

// Equal within the tolerance the A4 test of the print button allows.
bool nearly(double value, double target) { return value > target - 0.0000001 && value < target + 0.000001; }

// The number in a size box, commas ignored; an empty box counts 0.
std::optional<double> sizeBoxNumber(const QLineEdit* box) {
  QString text = box->text();
  text.remove(u',');
  // A blank box counts as 0, which the callers that need a size reject as not positive.
  if (text.trimmed().isEmpty()) return 0.0;
  bool ok = false;
  const double value = text.toDouble(&ok);
  return ok ? std::optional<double>(value) : std::nullopt;
}

// A number box wide enough for `widest` and no wider.
void fitNumberBox(QLineEdit* box, const QString& widest) {
  // The style turns the text area into the box's full width including its frame, so the box fits
  // the widest text in any style.
  QStyleOptionFrame frame;
  frame.initFrom(box);
  const QSize text(box->fontMetrics().horizontalAdvance(widest) + 2 * kNumberBoxPadding, box->sizeHint().height());
  box->setFixedWidth(box->style()->sizeFromContents(QStyle::CT_LineEdit, &frame, text, box).width());
}

// Controls side by side that wrap as one.
QWidget* toolGroup(std::initializer_list<QWidget*> controls) {
  auto* group = new QWidget;
  auto* row = new QHBoxLayout(group);
  // No margins, so only the FlowLayout spacing separates the groups.
  row->setContentsMargins(0, 0, 0, 0);
  for (QWidget* control : controls) row->addWidget(control);
  return group;
}

QPushButton* button(const QString& caption, const QString& hint = QString()) {
  auto* b = new QPushButton(caption);
  b->setAutoDefault(false);  // Enter in the page boxes must not press a button
  if (!hint.isEmpty()) b->setToolTip(hint);
  return b;
}

}  // namespace

TPrintPreviewForm::TPrintPreviewForm(QWidget* owner, ShowMessage showMessage, AskYesNo askYesNo)
    : QDialog(owner), showMessage(std::move(showMessage)), askYesNo(std::move(askYesNo)) {
  // The document starts empty, with 5 mm margins and the dated footer caption.
  document.clear();
  document.setMargins(5);
  document.footer().caption = kFooterWithDate;
  buildLayout();
  fillPrinterList();

  // The preview starts on A4, which the size boxes already show.
  const QSignalBlocker quiet(pageSize);
  // The blocker keeps pageSizeChange from running here, so the document's paper is not set again
  // and the preview is not redrawn.
  pageSize->setCurrentIndex(paperIndex(Paper::A4));

  // Builds a high-resolution printer. An index outside the system's list, e.g. -1 from an empty
  // list, leaves the printer QPrinter chose.
  makePrinter = [](int index) {
    auto p = std::make_unique<QPrinter>(QPrinter::HighResolution);
    const QStringList names = QPrinterInfo::availablePrinterNames();
    if (index >= 0 && index < names.size()) p->setPrinterName(names[index]);
    return p;
  };
  chooseExportFile = [this] {
    TFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(exportDialogFilter());
    dialog.setDefaultSuffix(kExportDefaultSuffix);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);  // the export asks itself
    // Both cancelling and choosing nothing answer an empty string.
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
               ? dialog.selectedFiles().first()
               : QString();
  };
  openFile = [](const QString& file) { QDesktopServices::openUrl(QUrl::fromLocalFile(file)); };
}

TPrintPreviewForm::~TPrintPreviewForm() = default;

void TPrintPreviewForm::buildLayout() {
  setWindowTitle(QStringLiteral("列印報表"));
  // A window with a page in it can be resized and maximised, as the program's
  // other windows with a list or a page can.
  setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);

  uFirst = button(QStringLiteral("最前"), QStringLiteral("最前一頁"));
  uPrevious = button(QStringLiteral("前頁"), QStringLiteral("前一頁"));
  uNext = button(QStringLiteral("後頁"), QStringLiteral("後一頁"));
  uLast = button(QStringLiteral("最後"), QStringLiteral("最後一頁"));
  // Navigation stays off until FormShow runs uFirstClick, which sets it from the page count.
  for (QPushButton* b : {uFirst, uPrevious, uNext, uLast}) b->setEnabled(false);
  zoomIn = button(QStringLiteral("放大T"));
  zoomOut = button(QStringLiteral("縮小"));
  printCurrentButton = button(QStringLiteral("列印此頁"));
  printer = new QComboBox;
  printer->setAccessibleName(QStringLiteral("印表機"));  // a list without a label
  // A long printer name must not widen the tool bar; the list shows it whole.
  printer->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  printer->setMinimumContentsLength(16);
  fromPage = new QLineEdit(QStringLiteral("1"));
  toPage = new QLineEdit(QStringLiteral("1"));
  // The page boxes fit four digits and the size boxes fit "8888.88", so their widths stay the same
  // whatever they hold.
  for (QLineEdit* box : {fromPage, toPage}) fitNumberBox(box, QStringLiteral("8888"));
  pageSize = new QComboBox;
  pageSize->addItems(paperNames());
  pageHeight = new QLineEdit(QStringLiteral("297"));
  pageWidth = new QLineEdit(QStringLiteral("210"));
  for (QLineEdit* box : {pageHeight, pageWidth}) fitNumberBox(box, QStringLiteral("8888.88"));
  // The size boxes start read-only because the window starts on A4.
  setSizeBoxesEditable(false);
  printFooter = new QCheckBox(QStringLiteral("列印日期"));
  printButton = button(QStringLiteral("列印"));
  exportButton = button(QStringLiteral("輸出"));
  // Esc and Button1 both trigger this action, which closes the window; keepEscapeInOpenList keeps
  // the shortcut from firing while a list is open.
  NoAction = new QAction(QStringLiteral("關閉 Esc"), this);
  NoAction->setShortcut(Qt::Key_Escape);
  addAction(NoAction);
  Button1 = button(NoAction->text());

  // Three groups of controls in one row on a wide screen; on a narrow one the
  // row wraps between groups, so every control stays on the screen.
  for (QPushButton* b : {printButton, exportButton, Button1}) b->setMinimumHeight(40);
  toolBar = new QWidget;
  toolBar->setObjectName(QStringLiteral("toolBar"));
  auto* tools = new FlowLayout(toolBar);
  tools->setContentsMargins(0, 0, 0, 0);
  tools->setSpacing(16);
  tools->addWidget(toolGroup({uFirst, uPrevious, uNext, uLast, zoomIn, zoomOut, printCurrentButton, printer}));
  tools->addWidget(toolGroup(
      {boxLabel(QStringLiteral("頁數由:"), fromPage), fromPage, boxLabel(QStringLiteral("至"), toPage), toPage,
       boxLabel(QStringLiteral("紙張:"), pageSize), pageSize, boxLabel(QStringLiteral("高度:"), pageHeight), pageHeight,
       new QLabel(QStringLiteral("(mm)")), boxLabel(QStringLiteral("寬度:"), pageWidth), pageWidth,
       new QLabel(QStringLiteral("(mm)")), printFooter}));
  tools->addWidget(toolGroup({printButton, exportButton, Button1}));
  for (QComboBox* list : {printer, pageSize}) keepEscapeInOpenList(list);

  // The preview is given the form's document; after each change to the document the form calls
  // documentChanged on it.
  GmPreview1 = new PagePreview(document);
  scroller = new QScrollArea;
  scroller->setWidget(GmPreview1);
  scroller->setAlignment(Qt::AlignHCenter);
  scroller->setBackgroundRole(QPalette::Dark);

  StatusBar1 = new QStatusBar;
  StatusBar1->setSizeGripEnabled(false);
  pageCountPanel = new QLabel;
  currentPagePanel = new QLabel;
  for (QLabel* panel : {pageCountPanel, currentPagePanel}) {
    // Fixed widths keep the status bar from shifting as the page numbers change length.
    panel->setFixedWidth(kPanelWidth);
    StatusBar1->addWidget(panel);
  }

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(toolBar);
  layout->addWidget(scroller, 1);
  layout->addWidget(StatusBar1);

  connect(uFirst, &QPushButton::clicked, this, &TPrintPreviewForm::uFirstClick);
  connect(uPrevious, &QPushButton::clicked, this, &TPrintPreviewForm::uPreviousClick);
  connect(uNext, &QPushButton::clicked, this, &TPrintPreviewForm::uNextClick);
  connect(uLast, &QPushButton::clicked, this, &TPrintPreviewForm::uLastClick);
  connect(zoomIn, &QPushButton::clicked, this, &TPrintPreviewForm::zoomInClick);
  connect(zoomOut, &QPushButton::clicked, this, &TPrintPreviewForm::zoomOutClick);
  connect(printCurrentButton, &QPushButton::clicked, this, &TPrintPreviewForm::printCurrentButtonClick);
  connect(printButton, &QPushButton::clicked, this, &TPrintPreviewForm::printButtonClick);
  connect(exportButton, &QPushButton::clicked, this, &TPrintPreviewForm::exportButtonClick);
  // The button triggers the action instead of closing the window itself, so a click and Esc take
  // one path.
  connect(Button1, &QPushButton::clicked, NoAction, &QAction::trigger);
  connect(NoAction, &QAction::triggered, this, &TPrintPreviewForm::NoActionExecute);
  // This signal fires for changes made in code as well; the constructor and loadSetup block it
  // where the document must not be set yet.
  connect(pageSize, &QComboBox::currentIndexChanged, this, &TPrintPreviewForm::pageSizeChange);
  connect(printFooter, &QCheckBox::clicked, this, &TPrintPreviewForm::printFooterClick);
  // eventFilter handles Enter in these three boxes; toPage has no filter.
  for (QLineEdit* box : {fromPage, pageHeight, pageWidth}) box->installEventFilter(this);
}

void TPrintPreviewForm::fillPrinterList() {
  const QStringList names = QPrinterInfo::availablePrinterNames();
  printer->addItems(names);
  const int current = names.indexOf(QPrinterInfo::defaultPrinterName());
  // Picks the system default printer; without one it picks the first printer, and with no printers
  // it picks nothing (-1).
  printer->setCurrentIndex(current >= 0 ? current : names.isEmpty() ? -1 : 0);
}

void TPrintPreviewForm::loadSetup(const PrintPreviewSetup& setup) {
  {
    // The index changes silently, so pageSizeChange runs once at the end, after the saved height
    // and width are in the boxes that a custom paper reads.
    const QSignalBlocker quiet(pageSize);
    pageSize->setCurrentIndex(paperIndex(paperFromIndex(setup.pageSize)));
  }
  pageHeight->setText(generalNumber(setup.pageHeight));
  pageWidth->setText(generalNumber(setup.pageWidth));
  pageSizeChange();
}

std::optional<PrintPreviewSetup> TPrintPreviewForm::currentSetup() const {
  // Answers none if either box holds no number; an empty box is saved as 0.
  const auto height = sizeBoxNumber(pageHeight), width = sizeBoxNumber(pageWidth);
  if (!height || !width) return std::nullopt;
  return PrintPreviewSetup{pageSize->currentIndex(), *height, *width};
}

void TPrintPreviewForm::printHeader(const QString& title, const QString& subtitle, const QString& summary) {
  // The window is maximised as soon as it is given a report.
  setWindowState(windowState() | Qt::WindowMaximized);
  reportTitle = title;
  reportSubtitle = subtitle;
  reportSummary = summary;
  layoutReportHeader(document, {title, subtitle, summary});
  GmPreview1->documentChanged();
}

void TPrintPreviewForm::printGrid(const ReportGrid& grid, int left, int top, int lastText) {
  // Only a pointer is kept, for the export; FormShow shows the export button only when a grid was
  // given.
  printedGrid = &grid;
  // -1 makes every column a text column; e.g. a 6-column grid gives 5.
  lastTextColumn = lastText == -1 ? grid.columnCount() - 1 : lastText;
  layoutReportGrid(document, grid, {double(left), double(top), lastTextColumn});
  GmPreview1->documentChanged();
}

void TPrintPreviewForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // FormShow runs on the first show event only; later ones leave the page and the range as they
  // are.
  if (!shown) {
    shown = true;
    FormShow();
  }
}

void TPrintPreviewForm::FormShow() {
  // The page count is read here, so the document must be filled before the window is shown.
  pageCountPanel->setText(QStringLiteral("總 %1 頁").arg(GmPreview1->pageCount()));
  toPage->setText(QString::number(GmPreview1->pageCount()));
  uFirstClick();
  exportButton->setVisible(printedGrid != nullptr);
  // The check box is shown, and ticked to match the dated caption, only when the footer is
  // printed.
  printFooter->setVisible(document.footer().visible);
  if (document.footer().visible) printFooter->setChecked(true);
}

void TPrintPreviewForm::done(int result) {
  // done is reached by accept, reject and close alike, so the setup is saved on every way out,
  // before the dialog hides.
  FormClose();
  QDialog::done(result);
}

void TPrintPreviewForm::FormClose() {
  // With no store, nothing is saved; a setup with a box that holds no number is skipped.
  if (!saveSetup) return;
  if (const auto setup = currentSetup()) saveSetup(*setup);
}

void TPrintPreviewForm::NoActionExecute() { close(); }

void TPrintPreviewForm::zoomInClick() { GmPreview1->setZoom(GmPreview1->zoom() + GmPreview1->zoomStep()); }

void TPrintPreviewForm::zoomOutClick() {
  // The zoom only shrinks while it is more than one step, so it never reaches zero.
  if (GmPreview1->zoom() > GmPreview1->zoomStep())
    GmPreview1->setZoom(GmPreview1->zoom() - GmPreview1->zoomStep());
}

// toFirst enables the backward pair and toLast the forward pair; a single page turns off all four.
void TPrintPreviewForm::setNavigation(bool toFirst, bool toLast) {
  uFirst->setEnabled(toFirst);
  uPrevious->setEnabled(toFirst);
  uNext->setEnabled(toLast);
  uLast->setEnabled(toLast);
}

void TPrintPreviewForm::showCurrentPage() {
  currentPagePanel->setText(QStringLiteral("第 %1 頁").arg(GmPreview1->currentPage()));
}

void TPrintPreviewForm::uFirstClick() {
  GmPreview1->firstPage();
  setNavigation(false, GmPreview1->currentPage() != GmPreview1->pageCount());
  showCurrentPage();
}

void TPrintPreviewForm::uPreviousClick() {
  GmPreview1->previousPage();
  // Both ends are checked after the move, so the buttons follow the page the preview actually
  // reached.
  setNavigation(GmPreview1->currentPage() != 1, GmPreview1->currentPage() != GmPreview1->pageCount());
  showCurrentPage();
}

void TPrintPreviewForm::uNextClick() {
  GmPreview1->nextPage();
  setNavigation(GmPreview1->currentPage() != 1, GmPreview1->currentPage() != GmPreview1->pageCount());
  showCurrentPage();
}

void TPrintPreviewForm::uLastClick() {
  GmPreview1->lastPage();
  setNavigation(GmPreview1->currentPage() != 1, false);
  showCurrentPage();
}

bool TPrintPreviewForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Enter in fromPage jumps to a page; Enter in either size box applies the custom size.
    // Handling it here keeps the key from the box and the dialog.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (watched == fromPage) fromPageKeyPress();
      else pageHeightKeyPress();
      return true;  // the key goes no further
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TPrintPreviewForm::fromPageKeyPress() {
  bool ok = false;
  const int page = fromPage->text().trimmed().toInt(&ok);
  // Text that is not an integer is ignored with no message.
  if (!ok) return;
  if (page <= 0) {
    showMessage(QStringLiteral("頁數不能少過零."), this);
  } else if (page > GmPreview1->pageCount()) {
    showMessage(QStringLiteral("頁數不能太過總頁數."), this);
  } else {
    GmPreview1->setCurrentPage(page);
    showCurrentPage();
  }
  // After a jump or either message, the text is selected and focused, ready for the next number.
  fromPage->selectAll();
  fromPage->setFocus();
}

// A failing printer or writer is told like any other error shown to the
// user; an exception must not leave a Qt event handler.
void TPrintPreviewForm::printPages(int from, int to) {
  try {
    // The printer is made from the list index, which is -1 when no printer is listed.
    std::unique_ptr<QPrinter> device = makePrinter(printer->currentIndex());
    printReport(document, *device, from, to);
  } catch (const std::exception& e) {
    showMessage(QString::fromUtf8(e.what()), this);
  }
}

void TPrintPreviewForm::printButtonClick() {
  const auto height = sizeBoxNumber(pageHeight), width = sizeBoxNumber(pageWidth);
  // Any size within tolerance of 297 by 210 sets A4 on the document before printing, whatever the
  // paper list shows.
  if (height && width && nearly(*height, 297) && nearly(*width, 210)) document.setPaper(Paper::A4);
  bool fromOk = false, toOk = false;
  const int to = toPage->text().trimmed().toInt(&toOk);
  const int from = fromPage->text().trimmed().toInt(&fromOk);
  if (!toOk || !fromOk) {
    // When both boxes fail, toPage is the one named.
    const QLineEdit* bad = toOk ? fromPage : toPage;
    showMessage(QStringLiteral("'%1' 不是有效的整數.").arg(bad->text()), this);
    return;
  }
  // The end is clamped to the page count; e.g. 1 to 99 on 5 pages prints 1 to 5.
  const int last = std::min(to, GmPreview1->pageCount());
  // A range without a page would print nothing, and nothing would say why.
  if (from > GmPreview1->pageCount()) {
    showMessage(QStringLiteral("起始頁數 %1 超過總頁數 %2，沒有列印任何一頁.").arg(from).arg(GmPreview1->pageCount()),
                this);
    return;
  }
  // A start of 0 or less counts as 1. So 4 to 2 is refused, while 0 to 3 prints pages 1 to 3 once
  // printReport clamps the start.
  if (std::max(from, 1) > last) {
    showMessage(QStringLiteral("起始頁數 %1 大於結束頁數 %2，沒有列印任何一頁.").arg(from).arg(to), this);
    return;
  }
  printPages(from, last);
}

void TPrintPreviewForm::printCurrentButtonClick() {
  printPages(GmPreview1->currentPage(), GmPreview1->currentPage());
}

void TPrintPreviewForm::setSizeBoxesEditable(bool editable) {
  for (QLineEdit* box : {pageHeight, pageWidth}) {
    box->setReadOnly(!editable);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, editable ? QColor(Qt::white) : kReadOnlyBoxColour);
    box->setPalette(palette);
  }
}

void TPrintPreviewForm::pageSizeChange() {
  const Paper paper = paperFromIndex(pageSize->currentIndex());
  // A custom paper takes its size from the boxes. A box that is not a positive number leaves the
  // document and the preview as they were.
  if (paper == Paper::Custom) {
    const auto height = sizeBoxNumber(pageHeight), width = sizeBoxNumber(pageWidth);
    if (!height || !width || *height <= 0 || *width <= 0) return;
    document.setCustomPage(*width, *height);
    setSizeBoxesEditable(true);
  } else {
    // A named paper sets the document and writes its size back into the boxes, which become
    // read-only.
    document.setPaper(paper);
    pageHeight->setText(generalNumber(document.pageHeight()));
    pageWidth->setText(generalNumber(document.pageWidth()));
    setSizeBoxesEditable(false);
  }
  GmPreview1->documentChanged();
}

void TPrintPreviewForm::pageHeightKeyPress() {
  const auto height = sizeBoxNumber(pageHeight), width = sizeBoxNumber(pageWidth);
  if (!height || !width) {
    // When both boxes fail, pageHeight is the one named.
    const QLineEdit* bad = height ? pageWidth : pageHeight;
    showMessage(QStringLiteral("'%1' 不是有效的數字.").arg(bad->text()), this);
    return;
  }
  if (*height <= 0 || *width <= 0) return;  // no page can be that size
  document.setCustomPage(*width, *height);
  GmPreview1->documentChanged();
}

void TPrintPreviewForm::printFooterClick() {
  // Only the caption changes, so the preview is repainted with the same pages.
  document.footer().caption = printFooter->isChecked() ? kFooterWithDate : kFooterPlain;
  GmPreview1->update();
}

void TPrintPreviewForm::exportButtonClick() {
  // The export reaches the window only through these hooks. setBusy pushes the wait cursor and
  // pops it again, so its calls must come in pairs.
  ExportHooks hooks;
  hooks.chooseFile = chooseExportFile;
  hooks.showMessage = [this](const QString& text) { showMessage(text, this); };
  // Every question is asked with yesFirst set to false.
  hooks.askYesNo = [this](const QString& text) { return askYesNo(text, this, false); };
  hooks.openFile = openFile;
  hooks.setBusy = [](bool busy) {
    if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
  };
  try {
    exportReport(printedGrid, {reportTitle, reportSubtitle, reportSummary}, lastTextColumn, hooks);
  } catch (const std::exception& e) {
    showMessage(QString::fromUtf8(e.what()), this);
  }
}
