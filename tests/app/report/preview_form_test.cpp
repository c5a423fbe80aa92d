/*
 * Drives `TPrintPreviewForm` the way a user would, through its buttons, line edits and keys, using
 * `QTest`. The fixture records every message and question the form shows, and points every printer
 * the form creates at a PDF file in a temporary directory. `showReport` must run first: it gives
 * the form a header and a record-list grid. The PDF is then checked with external `pdfinfo` and
 * `pdftotext` tools. The tests cover page navigation, the page box, zoom, paper choice and its
 * saved setup, the tool bar layout at several window widths, print ranges, failure messages, the
 * footer box and export.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <tuple>

#include "app/report/page_preview.h"
#include "app/report/print_preview_form.h"
#include "app/report/report_export.h"
#include "tests/app/report/report_fixtures.h"
#include "tests/app/report/run_tool.h"
#include "tests/support/temp_dir.h"

namespace {

using report::Paper;
using report::StringGrid;
using report::testing::recordListGrid;
using report::testing::recordName;
using report::testing::runTool;

class PrintPreviewForm : public ::testing::Test {
 protected:
  // Both callbacks check that the form owns the dialog. Questions must not default to yes, and
  // every question is answered no.
  PrintPreviewForm()
      : form(nullptr,
             [this](const QString& text, QWidget* owner) {
               messages << text;
               EXPECT_EQ(owner, &form);
             },
             [this](const QString& text, QWidget* owner, bool yesFirst) {
               asked << text;
               EXPECT_EQ(owner, &form);
               EXPECT_FALSE(yesFirst);
               return false;
             }) {
    // Every print goes to the fixture's PDF file; the integer argument is not used.
    form.makePrinter = [this](int) {
      auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
      printer->setOutputFormat(QPrinter::PdfFormat);
      printer->setOutputFileName(pdf);
      return printer;
    };
  }

  void showReport(int records) {
    grid = recordListGrid(records);
    form.printHeader("Torvik 公司", "資料列表", QStringLiteral("總數: %1").arg(records));
    form.printGrid(grid, 50, 150, 5);
    form.show();
  }

  // Clears the box, types the text, then presses Return, so the box's Return handling runs just as
  // it does for a user.
  void enter(QLineEdit* box, const QString& text) {
    box->clear();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
  }

  // Enabled state of 最前, 前頁, 後頁, 最後.
  std::vector<bool> navigation() const {
    return {form.uFirst->isEnabled(), form.uPrevious->isEnabled(), form.uNext->isEnabled(),
            form.uLast->isEnabled()};
  }

  // Runs `pdfinfo` on the PDF and returns 0 when no page count can be read, such as when no file
  // was written.
  int printedPages() {
    const QRegularExpressionMatch m =
        QRegularExpression(R"(Pages:\s+(\d+))").match(runTool(TORVIK_PDFINFO, {pdf}));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
  }

  TempDir dir;
  QString pdf = QString::fromStdString(dir.file("printed.pdf"));
  QStringList messages, asked;
  TPrintPreviewForm form;
  StringGrid grid = recordListGrid(0);
};

TEST_F(PrintPreviewForm, NavigationButtonsFollowThePage) {
  showReport(100);  // three pages on A4
  EXPECT_EQ(form.windowTitle(), "列印報表");
  EXPECT_TRUE(form.windowState() & Qt::WindowMaximized);
  EXPECT_EQ(form.pageCountPanel->text(), "總 3 頁");
  // The end of the print range starts at the page count.
  EXPECT_EQ(form.toPage->text(), "3");

  struct Step {
    QPushButton* button;
    int page;
    std::vector<bool> enabled;
  };
  // The first step clicks nothing and checks the state on opening. 最前 and 前頁 are always enabled
  // together, and so are 後頁 and 最後.
  const Step steps[] = {{nullptr, 1, {false, false, true, true}},
                        {form.uNext, 2, {true, true, true, true}},
                        {form.uLast, 3, {true, true, false, false}},
                        {form.uPrevious, 2, {true, true, true, true}},
                        {form.uPrevious, 1, {false, false, true, true}},
                        {form.uLast, 3, {true, true, false, false}},
                        {form.uFirst, 1, {false, false, true, true}}};
  for (const Step& s : steps) {
    if (s.button) s.button->click();
    EXPECT_EQ(form.GmPreview1->currentPage(), s.page);
    EXPECT_EQ(form.currentPagePanel->text(), QStringLiteral("第 %1 頁").arg(s.page));
    EXPECT_EQ(navigation(), s.enabled) << "page " << s.page;
  }
}

TEST_F(PrintPreviewForm, OnePageReportDisablesAllNavigation) {
  showReport(3);
  EXPECT_EQ(navigation(), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(form.pageCountPanel->text(), "總 1 頁");
  EXPECT_EQ(form.currentPagePanel->text(), "第 1 頁");
}

TEST_F(PrintPreviewForm, PageBoxJumpsOrTellsWhyNot) {
  showReport(100);
  // `0` and `9` each give their own message and leave the page at 1; the rejected text is left
  // selected so it can be retyped.
  enter(form.fromPage, "0");
  enter(form.fromPage, "9");
  EXPECT_EQ(messages, (QStringList{"頁數不能少過零.", "頁數不能太過總頁數."}));
  EXPECT_EQ(form.GmPreview1->currentPage(), 1);
  EXPECT_EQ(form.fromPage->selectedText(), "9");

  enter(form.fromPage, "2");
  EXPECT_EQ(form.GmPreview1->currentPage(), 2);
  EXPECT_EQ(form.currentPagePanel->text(), "第 2 頁");
  EXPECT_EQ(form.fromPage->selectedText(), "2");
  EXPECT_EQ(navigation(), (std::vector<bool>{false, false, true, true}));  // a jump leaves them

  // Text that is not a number is ignored silently: no message is added, the selection is cleared
  // and the page is kept.
  enter(form.fromPage, "abc");
  EXPECT_EQ(messages.size(), 2);
  EXPECT_EQ(form.fromPage->selectedText(), "");
  EXPECT_EQ(form.GmPreview1->currentPage(), 2);
}

TEST_F(PrintPreviewForm, ZoomStepsByTenAndNotBelowTen) {
  showReport(3);
  // The zoom starts at 80. Twenty steps down from 90 would go below zero, but the zoom stops at
  // 10.
  EXPECT_EQ(form.GmPreview1->zoom(), 80);
  form.zoomIn->click();
  EXPECT_EQ(form.GmPreview1->zoom(), 90);
  for (int i = 0; i < 20; ++i) form.zoomOut->click();
  EXPECT_EQ(form.GmPreview1->zoom(), 10);
}

TEST_F(PrintPreviewForm, PaperListSetsThePageAndItsBoxes) {
  showReport(3);
  EXPECT_EQ(form.pageSize->currentText(), "A4");
  EXPECT_TRUE(form.pageHeight->isReadOnly());
  struct Case {
    const char* name;
    const char* height;
    const char* width;
  };
  // Sizes are in millimetres and shown without trailing zeros, for example `210` and not `210.0`.
  for (const Case& c : {Case{"Letter", "279.4", "215.9"}, Case{"Legal", "355.6", "215.9"},
                        Case{"A5", "210", "148"}}) {
    form.pageSize->setCurrentText(c.name);
    EXPECT_EQ(form.pageHeight->text(), c.height);
    EXPECT_EQ(form.pageWidth->text(), c.width);
    EXPECT_DOUBLE_EQ(form.preview().pageHeight(), form.pageHeight->text().toDouble());
    EXPECT_TRUE(form.pageHeight->isReadOnly() && form.pageWidth->isReadOnly());
    // The read-only boxes share one fixed grey base colour.
    EXPECT_EQ(form.pageWidth->palette().color(QPalette::Base), QColor(0xC0C0C0));
  }

  // 自定 makes the boxes editable and keeps the last paper's size, the 210 of A5.
  form.pageSize->setCurrentText("自定");
  EXPECT_FALSE(form.pageHeight->isReadOnly() || form.pageWidth->isReadOnly());
  EXPECT_EQ(form.preview().paper(), Paper::Custom);
  EXPECT_DOUBLE_EQ(form.preview().pageHeight(), 210);
  form.pageHeight->setText("100");
  // Return in the width box applies both boxes: the height set without Return also reaches the
  // preview.
  enter(form.pageWidth, "150");
  EXPECT_DOUBLE_EQ(form.preview().pageHeight(), 100);
  EXPECT_DOUBLE_EQ(form.preview().pageWidth(), 150);

  enter(form.pageHeight, "1x");
  EXPECT_EQ(messages, QStringList{"'1x' 不是有效的數字."});
  // Zero is ignored without a message and the preview keeps 100.
  enter(form.pageHeight, "0");
  EXPECT_EQ(messages.size(), 1);
  EXPECT_DOUBLE_EQ(form.preview().pageHeight(), 100);
}

TEST_F(PrintPreviewForm, ClosingSavesThePaperAndTheNextWindowOpensWithIt) {
  std::optional<report::PrintPreviewSetup> saved;
  form.saveSetup = [&](const report::PrintPreviewSetup& s) { saved = s; };
  showReport(3);
  form.pageSize->setCurrentText("A5");
  // `Button1` closes the form and saves the setup; A5 is stored as list index 2.
  form.Button1->click();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pageSize, 2);
  EXPECT_DOUBLE_EQ(saved->pageHeight, 210);
  EXPECT_DOUBLE_EQ(saved->pageWidth, 148);
  EXPECT_FALSE(form.isVisible());

  // A new form with no message or question callbacks, used only to load the saved setup.
  TPrintPreviewForm next(nullptr, {}, {});
  next.loadSetup(*saved);
  EXPECT_EQ(next.pageSize->currentText(), "A5");
  EXPECT_EQ(next.pageHeight->text(), "210");
  EXPECT_EQ(next.pageWidth->text(), "148");
  EXPECT_DOUBLE_EQ(next.preview().pageWidth(), 148);

  // A custom setup keeps its typed size; commas are ignored when saving.
  next.loadSetup({8, 1234.5, 99});
  EXPECT_DOUBLE_EQ(next.preview().pageHeight(), 1234.5);
  next.pageHeight->setText("1,000");
  // Commas are dropped and an empty box saves 0, but any other text gives no setup at all.
  EXPECT_DOUBLE_EQ(next.currentSetup()->pageHeight, 1000);
  next.pageWidth->setText("");
  EXPECT_DOUBLE_EQ(next.currentSetup()->pageWidth, 0);
  next.pageWidth->setText("wide");
  EXPECT_FALSE(next.currentSetup());
}

// Esc on the open paper list closes the list and leaves the window and its
// saved setup alone; the next Esc closes the window, which saves the setup.
TEST_F(PrintPreviewForm, EscClosesTheOpenPaperListFirst) {
  int saves = 0;
  form.saveSetup = [&](const report::PrintPreviewSetup&) { ++saves; };
  showReport(3);
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.pageSize->setFocus();
  form.pageSize->showPopup();
  // The Esc below must go to an open list, so the test fails here if the list never opened.
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }))
      << "the paper list never opened";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }))
      << "the paper list stayed open";
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(saves, 0);

  // The form must be active again before the second Esc, so that the Esc reaches the form and not
  // the closed list.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(saves, 1);
}

// Every control above the page stays inside a window of a laptop screen's
// width, and the size boxes show their whole value; on a wide screen the
// controls stand in one row.
TEST_F(PrintPreviewForm, TheToolBarFitsALaptopScreenAndIsOneRowOnAWideOne) {
  showReport(3);
  // The form opens maximized; clearing that state lets `resize` set the width.
  form.setWindowState(Qt::WindowNoState);
  for (const int width : {1280, 1366}) {
    SCOPED_TRACE(width);
    form.resize(width, 700);
    form.layout()->activate();
    for (QWidget* control : form.toolBar->findChildren<QWidget*>()) {
      // Hidden controls and the tool bar's direct children are skipped, so only the controls
      // nested inside them are checked.
      if (!control->isVisibleTo(&form) || control->parentWidget() == form.toolBar) continue;
      const QRect where(control->mapTo(&form, QPoint(0, 0)), control->size());
      EXPECT_TRUE(form.rect().contains(where)) << control->metaObject()->className() << " at "
                                               << where.x() << "," << where.y() << " " << where.width();
    }
    // At these widths the tool bar wraps onto more than one row, while the page area keeps over
    // 400 pixels.
    EXPECT_GT(form.toolBar->height(), form.printButton->height());  // wrapped
    EXPECT_GT(form.GmPreview1->parentWidget()->height(), 400);
  }
  // The last list entry is left out of this loop.
  for (int paper = 0; paper < form.pageSize->count() - 1; ++paper) {
    form.pageSize->setCurrentIndex(paper);
    for (const QLineEdit* box : {form.pageHeight, form.pageWidth, form.fromPage, form.toPage}) {
      // What a line edit takes beside its text: frame, margins, cursor.
      const int chrome = box->minimumSizeHint().width() - box->fontMetrics().maxWidth();
      // The box must be wide enough for its frame plus its whole text.
      EXPECT_GE(box->width(), chrome + box->fontMetrics().horizontalAdvance(box->text()))
          << form.pageSize->currentText().toStdString() << ": " << box->text().toStdString();
    }
  }

  form.resize(1920, 1000);
  form.layout()->activate();
  // Takes a control's vertical centre in form coordinates; controls in one row have centres within
  // 2 pixels of each other.
  const auto middle = [this](const QWidget* control) {
    return control->mapTo(&form, QPoint(0, control->height() / 2)).y();
  };
  for (const QWidget* control : std::initializer_list<const QWidget*>{form.pageSize, form.pageWidth, form.Button1})
    EXPECT_NEAR(middle(control), middle(form.uFirst), 2) << control->metaObject()->className();
}

TEST_F(PrintPreviewForm, PrintsTheRangeCutToThePageCountAndTheCurrentPage) {
  showReport(100);
  // The end of the range, 99, is cut to the 3 pages there are.
  form.toPage->setText("99");
  form.printButton->click();
  EXPECT_EQ(printedPages(), 3);

  QFile::remove(pdf);
  // The form is now on page 2, which starts with `recordName(44)`; the current-page print must
  // hold only that page.
  form.uNext->click();
  form.printCurrentButton->click();
  EXPECT_EQ(printedPages(), 1);
  const QString text = runTool(TORVIK_PDFTOTEXT, {pdf, "-"});
  EXPECT_TRUE(text.contains(recordName(44)) && !text.contains(recordName(43)));

  QFile::remove(pdf);
  // An end page that is not an integer is told as such and nothing is printed.
  form.toPage->setText("x");
  form.printButton->click();
  EXPECT_EQ(messages, QStringList{"'x' 不是有效的整數."});
  EXPECT_FALSE(QFile::exists(pdf));
}

// A range that holds no page prints nothing and says why.
TEST_F(PrintPreviewForm, ARangeWithoutAPageIsToldAndPrintsNothing) {
  showReport(100);  // 3 pages
  // A start page past the count, or a start after the end, each has its own message and prints no
  // page.
  const std::tuple<const char*, const char*, QString> ranges[] = {
      {"4", "5", "起始頁數 4 超過總頁數 3，沒有列印任何一頁."},
      {"4", "99", "起始頁數 4 超過總頁數 3，沒有列印任何一頁."},
      {"3", "2", "起始頁數 3 大於結束頁數 2，沒有列印任何一頁."},
      {"1", "0", "起始頁數 1 大於結束頁數 0，沒有列印任何一頁."},
  };
  for (const auto& [from, to, message] : ranges) {
    SCOPED_TRACE(std::string(from) + " to " + to);
    messages.clear();
    form.fromPage->setText(from);
    form.toPage->setText(to);
    form.printButton->click();
    EXPECT_EQ(messages, QStringList{message});
    EXPECT_FALSE(QFile::exists(pdf));
  }
  messages.clear();
  form.fromPage->setText("0");  // from the first page, as before
  form.toPage->setText("1");
  form.printButton->click();
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
  EXPECT_EQ(printedPages(), 1);
}

TEST_F(PrintPreviewForm, FailuresOfPrinterAndWriterAreTold) {
  showReport(3);
  // The output directory does not exist, so the printer cannot start and the form says so.
  form.makePrinter = [this](int) {
    auto printer = std::make_unique<QPrinter>();
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setOutputFileName(QString::fromStdString(dir.file("missing/printed.pdf")));
    return printer;
  };
  form.printButton->click();
  EXPECT_EQ(messages, QStringList{"無法啟動印表機."});

  // The failed export names the file in its message and asks no question about opening it.
  form.chooseExportFile = [this] { return QString::fromStdString(dir.file("missing/list.csv")); };
  form.exportButton->click();
  ASSERT_EQ(messages.size(), 2);
  EXPECT_TRUE(messages[1].contains("missing/list.csv")) << messages[1].toStdString();
  EXPECT_TRUE(asked.isEmpty());
}

TEST_F(PrintPreviewForm, FooterBoxShowsOnlyWithTheFooter) {
  showReport(3);
  // By default there is no footer, so the box stays hidden. With a footer, the box is shown
  // checked, and each click toggles the print date in the caption off and then on again.
  EXPECT_FALSE(form.printFooter->isVisible());

  TPrintPreviewForm withFooter(nullptr, {}, {});
  withFooter.preview().footer().visible = true;
  withFooter.show();
  EXPECT_TRUE(withFooter.printFooter->isVisible());
  EXPECT_TRUE(withFooter.printFooter->isChecked());
  withFooter.printFooter->click();
  EXPECT_EQ(withFooter.preview().footer().caption, "總 {NUMPAGES} 頁   第 {PAGE} 頁");
  withFooter.printFooter->click();
  EXPECT_EQ(withFooter.preview().footer().caption, "總 {NUMPAGES} 頁   第 {PAGE} 頁  列印日期: {DATE} {TIME}");
}

TEST_F(PrintPreviewForm, ExportNeedsAGridAndAsksBeforeOpening) {
  form.show();
  // Without a grid the export button is hidden; calling its handler directly still gives the
  // notice.
  EXPECT_FALSE(form.exportButton->isVisible());
  form.exportButtonClick();
  EXPECT_EQ(messages, QStringList{"無法使用這功能."});
  form.hide();

  TPrintPreviewForm withGrid(
      nullptr, [&](const QString& text, QWidget*) { messages << text; },
      [&](const QString& text, QWidget*, bool) { asked << text; return false; });
  grid = recordListGrid(2);
  withGrid.printHeader("Torvik 公司", "資料列表", "總數: 2");
  withGrid.printGrid(grid, 50, 150, 5);
  const QString file = QString::fromStdString(dir.file("list.xls"));
  withGrid.chooseExportFile = [&] { return file; };
  withGrid.show();
  ASSERT_TRUE(withGrid.exportButton->isVisible());
  withGrid.exportButton->click();
  // The only question is the done question with the count of 2 records; it is answered no, so the
  // file is written but not opened.
  EXPECT_EQ(asked, QStringList{report::exportDoneQuestion(2, file)});
  EXPECT_TRUE(QFile::exists(file));
}

}  // namespace
