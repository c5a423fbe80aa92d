/*
 * Shows a modal print preview of a grid, loading the saved paper setup from the database first and
 * replacing it whenever the preview saves a new one.
 */
#include "app/report_window.h"

#include "app/program.h"
#include "app/report/print_preview_form.h"
#include "app/tables/tables.h"
#include "app/yes_no_form.h"
#include "engine/query/cursor.h"

void showReport(QWidget* owner, const report::ReportGrid& grid, const QString& subtitle, const QString& summary,
                int lastTextColumn) {
  TPrintPreviewForm preview(owner, showMessage, askYesNo);
  {
    dbCursor<PrintPreviewSetup> saved(dbViewOnly);
    if (saved.select() > 0) preview.loadSetup({saved->pageSize, saved->pageHeight, saved->pageWidth});
  }
  preview.saveSetup = [](const report::PrintPreviewSetup& setup) {
    dbCursor<PrintPreviewSetup> saved(dbForUpdate);
    // Any saved row is removed before the new one is inserted, so the next showing reads the
    // latest setup.
    if (saved.select() > 0) saved.remove();
    insert(PrintPreviewSetup{static_cast<int1>(setup.pageSize), setup.pageHeight, setup.pageWidth});
    // The program makes no commit at its end: what waits for a later one is lost.
    theDatabase().commit();
  };

  int width = 0;
  for (int column = 0; column < grid.columnCount(); column++) width += grid.columnWidth(column);
  // Grids whose summed column widths exceed 701 print landscape.
  preview.preview().setLandscape(width > 701);
  preview.printHeader(QString::fromUtf8(companyName()), subtitle, summary);
  preview.printGrid(grid, 50, 150, lastTextColumn);
  preview.exec();
}
