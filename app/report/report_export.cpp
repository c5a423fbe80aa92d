/*
 * Maps a chosen file name to one of five export formats and writes the grid's export sheet through
 * the matching writer. exportReport runs the steps in order: check the grid, ask for a file, take
 * the format from its suffix, confirm and delete any existing file, write under a busy indicator,
 * then offer to open the result. All user interaction goes through ExportHooks.
 */
#include "app/report/report_export.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#include "app/report/text_writers.h"
#include "app/report/xls_writer.h"
#include "app/report/xlsx_writer.h"

namespace report {

namespace {

struct FilterEntry {
  const char* caption;
  const char* pattern;
};

// One table feeds both filter strings, so a new format needs a row here as well as a case in
// exportFormatFor and writeExportFile.
const FilterEntry kFilterEntries[] = {
    {"Excel File", "*.xls"}, {"Comma 分隔檔案", "*.csv"}, {"HTML", "*.htm"},
    {"DOC", "*.doc"},        {"Excel 2007+ (*.xlsx)", "*.xlsx"},
};

// Sets busy on construction and clears it in the destructor, so the indicator is reset even when a
// writer throws; an empty function is skipped at both ends.
class BusyCursor {
 public:
  explicit BusyCursor(const std::function<void(bool)>& setBusy) : setBusy_(setBusy) {
    if (setBusy_) setBusy_(true);
  }
  ~BusyCursor() {
    if (setBusy_) setBusy_(false);
  }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;

 private:
  const std::function<void(bool)>& setBusy_;
};

}  // namespace

std::optional<ExportFormat> exportFormatFor(const QString& fileName) {
  // The suffix after the last dot is lowercased, so "Sales.XLS" gives Xls, while a name without a
  // suffix gives nullopt.
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  if (suffix == u"xls") return ExportFormat::Xls;
  if (suffix == u"xlsx") return ExportFormat::Xlsx;
  if (suffix == u"csv") return ExportFormat::Csv;
  if (suffix == u"htm") return ExportFormat::Html;
  if (suffix == u"doc") return ExportFormat::Doc;
  return std::nullopt;
}

void writeExportFile(const ExportSheet& sheet, const QString& fileName, ExportFormat format) {
  switch (format) {
    case ExportFormat::Xls: writeXls(sheet, fileName); return;
    case ExportFormat::Xlsx: writeXlsx(sheet, fileName); return;
    case ExportFormat::Csv: writeBytes(csvText(sheet), fileName); return;
    case ExportFormat::Html: writeBytes(htmlText(sheet), fileName); return;
    case ExportFormat::Doc: writeBytes(rtfText(sheet), fileName); return;
  }
}

QString exportFilter() {
  QStringList parts;
  // Captions and patterns alternate, joined by bars: "Excel File|*.xls|…".
  for (const FilterEntry& e : kFilterEntries) parts << QString::fromUtf8(e.caption) << e.pattern;
  return parts.join(u'|');
}

QString exportDialogFilter() {
  QStringList entries;
  for (const FilterEntry& e : kFilterEntries) {
    // Qt's dialogs read the patterns from the parentheses of the caption.
    const QString caption = QString::fromUtf8(e.caption);
    const QString pattern = QStringLiteral("(%1)").arg(e.pattern);
    // The xlsx caption already ends with "(*.xlsx)" and is kept as is; the others get " (*.xls)"
    // and so on appended.
    entries << (caption.endsWith(pattern) ? caption : caption + u' ' + pattern);
  }
  return entries.join(QStringLiteral(";;"));
}

QString exportDoneQuestion(int records, const QString& fileName) {
  return QString::number(records) + QStringLiteral(" 個資料已成功輸出到") + fileName +
         QStringLiteral(", 開啟嗎?");
}

bool exportReport(const ReportGrid* grid, const ReportHeader& header, int lastTextColumn,
                  const ExportHooks& hooks) {
  if (!grid) {
    hooks.showMessage(kExportUnavailable);
    return false;
  }
  const QString fileName = hooks.chooseFile();
  if (fileName.isEmpty()) return false;
  const std::optional<ExportFormat> format = exportFormatFor(fileName);
  if (!format) {
    hooks.showMessage(kExportUnavailable);
    return false;
  }
  // An existing file is deleted only after the user agrees; a failed delete throws instead of
  // writing over it.
  if (QFileInfo::exists(fileName)) {
    if (!hooks.askYesNo(kReplaceFileQuestion)) return false;
    if (!QFile::remove(fileName))
      throw std::runtime_error("無法取代檔案 " + fileName.toStdString());
  }
  {
    // The sheet is built and written inside this scope, so busy ends before the question below.
    BusyCursor busy(hooks.setBusy);
    writeExportFile(buildExportSheet(*grid, header, lastTextColumn), fileName, *format);
  }
  // The count shown is one less than the grid's rowCount().
  if (hooks.askYesNo(exportDoneQuestion(grid->rowCount() - 1, fileName))) hooks.openFile(fileName);
  return true;
}

}  // namespace report
