// The report window over one of the program's grids: the organisation's name
// as its title, the paper choice kept in the table PrintPreviewSetup from one
// showing to the next.
#pragma once

#include <QString>

#include "app/report/report_grid.h"

class QWidget;

// Shows the report of grid modally over owner, its columns after
// lastTextColumn exported as numbers; landscape when the grid is wider than
// a portrait page.
void showReport(QWidget* owner, const report::ReportGrid& grid, const QString& subtitle, const QString& summary,
                int lastTextColumn);
