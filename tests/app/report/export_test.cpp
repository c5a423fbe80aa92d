/*
 * Tests report export: `buildExportSheet` turns a `StringGrid` and a three-line header into an
 * `ExportSheet`, and `writeExportFile` writes that sheet in the format chosen from the file
 * ending. Each written file is read back by an external Python script, and its JSON answer is
 * compared cell by cell. The sheet rules are tested on their own: header rows, the hidden key
 * column, the boundary between text and number columns, and strict number reading. The RTF page
 * fit and the ending-to-format table are also tested. `exportReport` is driven through scripted
 * `ExportHooks`, which record every message, question, open and busy change in order.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/report/report_export.h"
#include "app/report/text_writers.h"
#include "tests/app/report/report_fixtures.h"
#include "tests/app/report/run_tool.h"
#include "tests/support/temp_dir.h"

namespace report {
namespace {

using testing::recordListGrid;
using testing::runTool;
using Row = std::vector<QString>;

// Three non-empty texts, so the sheet opens with three header rows and then two blank rows.
const ReportHeader kListHeader{"Torvik 公司", "資料列表", "總數: 2"};

// The key column is hidden and drops out, so the grid's other columns move one place left and the
// fifth sheet column stays empty with the default width. The boundary 5 becomes 4 because one
// hidden column lies left of it.
TEST(ExportSheet, RecordListWorkedExample) {
  StringGrid grid = recordListGrid(2);
  grid.setRow(1, {"8194", "甲", "第一筆"});
  grid.setRow(2, {"8195", "乙", "第二筆"});
  const ExportSheet sheet = buildExportSheet(grid, kListHeader, 5);

  const std::vector<Row> expected = {
      {"Torvik 公司", "", "", "", ""}, {"資料列表", "", "", "", ""}, {"總數: 2", "", "", "", ""},
      {"", "", "", "", ""},            {"", "", "", "", ""},         {"名稱", "備註", "", "", ""},
      {"甲", "第一筆", "", "", ""},    {"乙", "第二筆", "", "", ""}};
  EXPECT_EQ(sheet.rows, expected);
  EXPECT_EQ(sheet.columnCount, 5);
  EXPECT_EQ(sheet.columnWidths, (std::vector<int>{100, 200, 300, 400, kDefaultSheetColumnWidth}));
  EXPECT_EQ(sheet.lastTextColumn, 4);
  for (int c = 0; c < 5; ++c) EXPECT_FALSE(sheet.isNumberColumn(c));
}

// Here the ID column is copied into the rows, unlike the worked example. An empty header gives no
// header rows and no blank separator rows.
TEST(ExportSheet, HeaderRowsOnlyForNonEmptyTexts) {
  const StringGrid grid = recordListGrid(1, 10);
  const Row record{"8194", "rec-001", "備註1", "", ""};

  EXPECT_EQ(buildExportSheet(grid, {}, -1).rows, (std::vector<Row>{{"ID", "名稱", "備註", "", ""}, record}));
  // Texts are tested untrimmed: blanks make a row.
  EXPECT_EQ(buildExportSheet(grid, {"", " ", ""}, -1).rows,
            (std::vector<Row>{{" ", "", "", "", ""}, Row(5), Row(5), {"ID", "名稱", "備註", "", ""}, record}));
}

// `lastTextColumn` goes in; `expected` is the boundary that both `exportTextBoundary` and the
// sheet must report.
struct BoundaryCase {
  std::vector<int> widths;
  int lastTextColumn;
  int expected;
};

TEST(ExportSheet, TextBoundaryMovesLeftWithTheHiddenColumns) {
  // Columns of width 1 or 5 count as hidden. For example, boundary 3 with hidden columns at 0 and
  // 2 gives 3 - 2 = 1, while boundary 1 with one hidden column stays 1.
  const BoundaryCase cases[] = {
      {{1, 80, 80, 80}, 2, 1},    // the key column moves the boundary
      {{1, 80, 80, 80}, 1, 1},    // not below the hidden count: stays
      {{1, 80, 80, 80}, 0, 0},
      {{1, 80, 80, 80}, -1, -1},  // every column text
      {{80, 80, 80, 80}, 2, 2},   // nothing hidden
      {{1, 80, 5, 80, 80}, 3, 1},
      {{80, 80, 80, 1, 80}, 2, 2},  // hidden columns right of it do not count
  };
  for (const BoundaryCase& c : cases) {
    StringGrid grid(static_cast<int>(c.widths.size()), 1);
    for (size_t i = 0; i < c.widths.size(); ++i) grid.setColumnWidth(static_cast<int>(i), c.widths[i]);
    EXPECT_EQ(exportTextBoundary(grid, c.lastTextColumn), c.expected) << c.lastTextColumn;
    // The sheet must keep the same boundary that the free function computes.
    EXPECT_EQ(buildExportSheet(grid, {}, c.lastTextColumn).lastTextColumn, c.expected);
  }
}

// Width 6 is not hidden, so no column is dropped and the cells and widths keep their places.
TEST(ExportSheet, EveryWideColumnIsCopiedInPlace) {
  StringGrid grid(3, 2, 40);
  grid.setRow(0, {"a", "b", "c"});
  grid.setRow(1, {"1", "2", "3"});
  grid.setColumnWidth(1, 6);
  const ExportSheet sheet = buildExportSheet(grid, {}, 0);
  EXPECT_EQ(sheet.rows, (std::vector<Row>{{"a", "b", "c"}, {"1", "2", "3"}}));
  EXPECT_EQ(sheet.columnWidths, (std::vector<int>{40, 6, 40}));
}

// Surrounding spaces and exponents are accepted. Any leftover character, a grouping comma, an
// empty text, inf or nan gives no number.
TEST(ExportSheet, NumbersAreReadStrictly) {
  EXPECT_EQ(readNumber(" 1234.5 "), 1234.5);
  EXPECT_EQ(readNumber("-2e3"), -2000);
  for (const char* text : {"", "abc", "12a", "1,234.5", "inf", "nan"}) EXPECT_FALSE(readNumber(text)) << text;
}

// A report with text and number columns: key (hidden), 名稱, 代號 | 金額, 數量.
StringGrid amountsGrid() {
  // The key column has width 1 and is hidden. `007` tests leading zeros in a text column, the
  // comma and quotes test CSV quoting, the newline tests multi-line cells, `abc` and the empty
  // cell sit in number columns, and `1e3` tests exponent reading.
  StringGrid grid(5, 4, 90);
  grid.setColumnWidth(0, 1);
  grid.setRow(0, {"ID", "名稱", "代號", "金額", "數量"});
  grid.setRow(1, {"8194", "甲 Ω", "007", "1234.5", "3"});
  grid.setRow(2, {"8195", "乙, \"引\"", "008", "abc", ""});
  grid.setRow(3, {"8196", "丙\n二行", "", "-0.25", "1e3"});
  // Row 0 becomes the title row of the sheet.
  grid.setFixedRowCount(1);
  return grid;
}

QJsonObject readBackFile(const char* kind, const std::string& file) {
  // The script prints one JSON object; `kind` picks the reader it uses.
  const QString out = runTool(TORVIK_PYTHON, {TORVIK_READ_BACK, kind, QString::fromStdString(file)});
  return QJsonDocument::fromJson(out.toUtf8()).object();
}

QJsonArray readBack(const char* kind, const std::string& file) {
  return readBackFile(kind, file).value("rows").toArray();
}

// What a workbook must hold for amountsGrid() under the header "報表": for
// each sheet row its cells as text, number or empty, and whether the cell is
// bold with "#,##0.00".
struct Expected {
  enum Kind { Empty, Text, Number } kind;
  QString text;
  double number;
  bool formatted;
};
// The helpers build the expected cells: an empty cell, a text cell (optionally formatted), and a
// number cell, which is always formatted.
const Expected E{Expected::Empty, {}, 0, false};
Expected T(const char* s, bool formatted = false) { return {Expected::Text, s, 0, formatted}; }
Expected N(double v) { return {Expected::Number, {}, v, true}; }

// Boundary 2 minus the hidden key gives 1, so 金額 and 數量 are number columns. Their titles, numbers
// and even the unreadable `abc` are bold with the number format. An empty cell there stays empty,
// and `1e3` is stored as 1000.
const std::vector<std::vector<Expected>> kAmountCells = {
    {T("報表"), E, E, E, E},
    {E, E, E, E, E},
    {E, E, E, E, E},
    {T("名稱"), T("代號"), T("金額", true), T("數量", true), E},
    {T("甲 Ω"), T("007"), N(1234.5), N(3), E},
    {T("乙, \"引\""), T("008"), T("abc", true), E, E},
    {T("丙\n二行"), E, N(-0.25), N(1000), E},
};

void expectWorkbookCells(const QJsonArray& rows) {
  for (size_t r = 0; r < kAmountCells.size(); ++r) {
    const QJsonArray row = rows.at(static_cast<qsizetype>(r)).toArray();
    for (size_t c = 0; c < kAmountCells[r].size(); ++c) {
      const Expected& e = kAmountCells[r][c];
      const QJsonValue cell = row.at(static_cast<qsizetype>(c));  // missing cells read as undefined
      SCOPED_TRACE(::testing::Message() << "row " << r << " column " << c);
      if (e.kind == Expected::Empty) {
        // A reader may write an empty cell as null or leave it out of the row.
        EXPECT_TRUE(cell.isNull() || cell.isUndefined());
        continue;
      }
      ASSERT_TRUE(cell.isObject());
      const QJsonObject o = cell.toObject();
      if (e.kind == Expected::Text) {
        EXPECT_EQ(o["type"].toString(), "text");
        EXPECT_EQ(o["value"].toString(), e.text);
      } else {
        EXPECT_EQ(o["type"].toString(), "number");
        EXPECT_DOUBLE_EQ(o["value"].toDouble(), e.number);
      }
      EXPECT_EQ(o["bold"].toBool(), e.formatted);
      if (e.formatted) EXPECT_EQ(o["format"].toString(), "#,##0.00");
      else EXPECT_EQ(o["format"].toString(), "General");
    }
  }
  // A workbook may hold no rows beyond the expected ones.
  EXPECT_LE(rows.size(), static_cast<qsizetype>(kAmountCells.size()));
}

class ExportFile : public ::testing::Test {
 protected:
  void write(const char* name) {
    const QString file = QString::fromStdString(dir.file(name));
    // Every file gets the same header and boundary; the format comes from the ending of the name.
    writeExportFile(buildExportSheet(grid, {"報表", "", ""}, 2), file, *exportFormatFor(file));
  }
  std::string path(const char* name) const { return dir.file(name); }

  TempDir dir;
  StringGrid grid = amountsGrid();
};

TEST_F(ExportFile, XlsReadsBackWithStringsNumbersAndTheBoldNumberFormat) {
  write("amounts.xls");
  const QJsonObject book = readBackFile("xls", path("amounts.xls"));
  // `extsst` reports whether the reader found the extended shared-string record.
  EXPECT_TRUE(book["extsst"].toBool());
  expectWorkbookCells(book["rows"].toArray());
  // Column widths follow the grid's: 90 pixels, and the default for the column no grid column filled.
  const QJsonArray widths = book["widths"].toArray();
  ASSERT_EQ(widths.size(), 4);  // the fifth column holds no cell
  // Columns 0 and 3 both come from grid columns of width 90, so their stored widths must match.
  EXPECT_EQ(widths[0].toInt(), widths[3].toInt());
  EXPECT_GT(widths[0].toInt(), 0);
}

TEST_F(ExportFile, XlsxReadsBackTheSameCells) {
  write("amounts.xlsx");
  expectWorkbookCells(readBack("xlsx", path("amounts.xlsx")));
}

TEST_F(ExportFile, XlsKeepsLongAndManyStringsAcrossContinuedRecords) {
  // Enough distinct texts, and one long enough, to spill the shared string
  // table over several records, one string split between two of them.
  const int records = 3000;
  // There are 3000 record rows plus one title row. A width of 80 hides no column.
  grid = StringGrid(2, records + 1, 80);
  grid.setRow(0, {"名稱", "備註"});
  // 5001 characters, long enough to span a record boundary.
  const QString longText = QString(5000, QChar(u'長')) + "尾";
  for (int i = 1; i <= records; ++i)
    grid.setRow(i, {QStringLiteral("名稱%1").arg(i), i == 1500 ? longText : QStringLiteral("備註%1").arg(i)});
  write("many.xls");
  const QJsonObject book = readBackFile("xls", path("many.xls"));
  EXPECT_TRUE(book["extsst"].toBool());
  const QJsonArray rows = book["rows"].toArray();
  // Four rows come before the records: the header row, two blank rows and the titles. Record i
  // therefore sits at row i + 3.
  ASSERT_EQ(rows.size(), records + 4);
  for (int i = 1; i <= records; ++i) {
    const QJsonArray row = rows.at(i + 3).toArray();
    ASSERT_EQ(row.at(0).toObject()["value"].toString(), QStringLiteral("名稱%1").arg(i));
    ASSERT_EQ(row.at(1).toObject()["value"].toString(), i == 1500 ? longText : QStringLiteral("備註%1").arg(i));
  }
}

// The text formats keep the grid's own text: `1e3` stays as typed and nothing is formatted.
const std::vector<Row> kAmountTexts = {
    {"報表", "", "", "", ""},         {"", "", "", "", ""},          {"", "", "", "", ""},
    {"名稱", "代號", "金額", "數量", ""}, {"甲 Ω", "007", "1234.5", "3", ""},
    {"乙, \"引\"", "008", "abc", "", ""}, {"丙\n二行", "", "-0.25", "1e3", ""}};

// Each cell becomes its string; a cell that is not a string becomes an empty text.
std::vector<Row> textRows(const QJsonArray& rows) {
  std::vector<Row> out;
  for (const QJsonValue& row : rows) {
    Row& cells = out.emplace_back();
    for (const QJsonValue& cell : row.toArray()) cells.push_back(cell.toString());
  }
  return out;
}

TEST_F(ExportFile, TextFormatsHoldEveryCell) {
  for (const char* name : {"amounts.csv", "amounts.htm", "amounts.doc"}) {
    write(name);
    // The reader kind is the ending after the last dot.
    const char* kind = std::strrchr(name, '.') + 1;
    EXPECT_EQ(textRows(readBack(kind, path(name))), kAmountTexts) << name;
  }
  QFile csv(QString::fromStdString(path("amounts.csv")));
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  const QByteArray bytes = csv.readAll();
  // The CSV opens with a UTF-8 byte order mark.
  EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
  // A cell with a comma or quote is wrapped in quotes with the inner quotes doubled. The empty
  // fifth column leaves a trailing comma, and rows end with CR LF.
  EXPECT_TRUE(bytes.contains(QStringLiteral("\"乙, \"\"引\"\"\",008,abc,,\r\n").toUtf8()));
  // A newline inside a quoted cell is written as is.
  EXPECT_TRUE(bytes.contains(QStringLiteral("\"丙\n二行\",,-0.25,1e3,\r\n").toUtf8()));

  QFile doc(QString::fromStdString(path("amounts.doc")));
  ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
  EXPECT_TRUE(doc.readAll().contains("\\u30002?"));  // 甲 as a Unicode escape
}

// The column edges of the document's table, in twips.
std::vector<int> cellEdges(const QByteArray& rtf) {
  std::vector<int> edges;
  // Each `\cellx` gives the right edge of one cell.
  QRegularExpressionMatchIterator it = QRegularExpression(R"(\\cellx(\d+))").globalMatch(QString::fromLatin1(rtf));
  while (it.hasNext()) edges.push_back(it.next().captured(1).toInt());
  return edges;
}

// The document's page is A4 portrait; a table wider than its text width is
// narrowed in proportion, a narrower one keeps 15 twips to the pixel.
TEST(DocExport, TheTableFitsThePortraitPageWidth) {
  // The sheet is built by hand, so only `rtfText` is under test.
  ExportSheet sheet;
  sheet.columnCount = 4;
  sheet.columnWidths = {100, 200, 300, 400};  // the record list's visible columns
  sheet.rows = {{"名稱", "備註", "", ""}};
  const QByteArray wide = rtfText(sheet);
  EXPECT_TRUE(wide.contains("\\paperw11906\\paperh16838\\margl1134\\margr1134"));
  const std::vector<int> edges = cellEdges(wide);
  ASSERT_EQ(edges.size(), 4u);
  // 1000 pixels at 15 twips each is wider than the text width, so the table is scaled down. After
  // rounding, its right edge lands within one twip of the text width.
  EXPECT_LE(edges[3], kRtfTextWidth);
  EXPECT_GE(edges[3], kRtfTextWidth - 1);
  // The pixel edges are 100, 300, 600 and 1000, so the first and third edges are 0.1 and 0.6 of
  // the last one.
  EXPECT_NEAR(edges[0] * 10.0 / edges[3], 1.0, 0.01);
  EXPECT_NEAR(edges[2] * 10.0 / edges[3], 6.0, 0.01);

  sheet.columnCount = 2;
  sheet.columnWidths = {100, 200};
  sheet.rows = {{"名稱", "備註"}};
  // 300 pixels fits the page, so the edges are 100 × 15 = 1500 and 300 × 15 = 4500.
  EXPECT_EQ(cellEdges(rtfText(sheet)), (std::vector<int>{1500, 4500}));
}

TEST(ExportFormat, ChosenByTheEndingInAnyCase) {
  EXPECT_EQ(exportFormatFor("a.xls"), ExportFormat::Xls);
  EXPECT_EQ(exportFormatFor("/x/A.XLS"), ExportFormat::Xls);
  EXPECT_EQ(exportFormatFor("a.Xlsx"), ExportFormat::Xlsx);
  EXPECT_EQ(exportFormatFor("a.CSV"), ExportFormat::Csv);
  EXPECT_EQ(exportFormatFor("a.htm"), ExportFormat::Html);
  EXPECT_EQ(exportFormatFor("a.doc"), ExportFormat::Doc);
  // Only `.htm` is accepted, not `.html`, and a name with no dot before the ending is refused.
  for (const char* name : {"a.txt", "a", "a.html", "axls"}) EXPECT_FALSE(exportFormatFor(name)) << name;
  EXPECT_EQ(exportFilter(), "Excel File|*.xls|Comma 分隔檔案|*.csv|HTML|*.htm|DOC|*.doc|Excel 2007+ (*.xlsx)|*.xlsx");
  EXPECT_EQ(exportDialogFilter(),
            "Excel File (*.xls);;Comma 分隔檔案 (*.csv);;HTML (*.htm);;DOC (*.doc);;Excel 2007+ (*.xlsx)");
}

// The export with scripted answers, recording what the user was asked.
class ExportDialogue : public ::testing::Test {
 protected:
  // `chooseFile` counts dialogs and returns `chosen`; an empty name means the dialog was
  // cancelled. Each question takes the next scripted answer and says no once the answers run out.
  ExportDialogue() {
    hooks.chooseFile = [this] { ++dialogs; return chosen; };
    hooks.showMessage = [this](const QString& text) { said << "message: " + text; };
    hooks.askYesNo = [this](const QString& text) {
      said << "ask: " + text;
      return answers.isEmpty() ? false : answers.takeFirst();
    };
    hooks.openFile = [this](const QString& file) { said << "open: " + file; };
    hooks.setBusy = [this](bool busy) { said << (busy ? "busy" : "idle"); };
  }

  QString fileContents() const {
    QFile f(chosen);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  TempDir dir;
  StringGrid grid = recordListGrid(3);
  ExportHooks hooks;
  QString chosen = QString::fromStdString(dir.file("list.csv"));
  QList<bool> answers;
  QStringList said;
  int dialogs = 0;
};

// With no grid, the export stops before any file dialog.
TEST_F(ExportDialogue, WithoutAGridOnlyTheNoticeShows) {
  EXPECT_FALSE(exportReport(nullptr, kListHeader, 5, hooks));
  EXPECT_EQ(said, QStringList{"message: 無法使用這功能."});
  EXPECT_EQ(dialogs, 0);
}

// Cancelling writes nothing and returns false without a message.
TEST_F(ExportDialogue, CancelledDialogWritesNothing) {
  chosen.clear();
  EXPECT_FALSE(exportReport(&grid, kListHeader, 5, hooks));
  EXPECT_TRUE(said.isEmpty());
}

// The busy cursor covers only the writing. The question counts the 3 records and not the title
// row, and a yes opens the file.
TEST_F(ExportDialogue, WritesThenOffersToOpenCountingRecordsOnly) {
  answers = {true};
  EXPECT_TRUE(exportReport(&grid, kListHeader, 5, hooks));
  EXPECT_EQ(said, (QStringList{"busy", "idle", "ask: 3 個資料已成功輸出到" + chosen + ", 開啟嗎?",
                               "open: " + chosen}));
  EXPECT_TRUE(fileContents().contains("rec-003,備註3"));
}

// The replace question comes before any writing. With no, the call returns false and the old bytes
// stay. With yes then no, the file is written but not opened.
TEST_F(ExportDialogue, ExistingFileIsKeptUnlessTheUserAgrees) {
  writeBytes("old", chosen);
  answers = {false};
  EXPECT_FALSE(exportReport(&grid, kListHeader, 5, hooks));
  EXPECT_EQ(said, QStringList{"ask: 檔案存在, 取代它嗎?"});
  EXPECT_EQ(fileContents(), "old");

  said.clear();
  answers = {true, false};
  EXPECT_TRUE(exportReport(&grid, kListHeader, 5, hooks));
  EXPECT_EQ(said.first(), "ask: 檔案存在, 取代它嗎?");
  EXPECT_EQ(said.size(), 4);  // busy, idle, the closing question; not opened
  EXPECT_TRUE(fileContents().contains("rec-001"));
}

// An ending with no format gets the notice and no file is created.
TEST_F(ExportDialogue, UnknownEndingIsRefusedInsteadOfReportedAsDone) {
  chosen = QString::fromStdString(dir.file("list.txt"));
  EXPECT_FALSE(exportReport(&grid, kListHeader, 5, hooks));
  EXPECT_EQ(said, QStringList{"message: 無法使用這功能."});
  EXPECT_FALSE(QFile::exists(chosen));
}

TEST_F(ExportDialogue, WriterFailurePropagatesAndTheCursorComesBack) {
  chosen = QString::fromStdString(dir.file("missing/list.xls"));
  // The writer throws because the directory does not exist. Both busy and idle are recorded, so
  // the cursor is restored before the error leaves `exportReport`.
  EXPECT_THROW(exportReport(&grid, kListHeader, 5, hooks), std::runtime_error);
  EXPECT_EQ(said, (QStringList{"busy", "idle"}));
}

}  // namespace
}  // namespace report
