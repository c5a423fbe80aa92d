/*
 * Draws one page of a ReportDocument, whose geometry is in millimetres, into any rectangle of a
 * painter's device, and prints a page range through QPrinter. paintPage scales page millimetres to
 * the target rectangle and builds device fonts for the document's font table on each call. It then
 * replays the page's text, line and box operations in order and draws the footer in the bottom
 * margin. printReport clamps the range, gives the printer the document's paper with no margins,
 * and paints each page on the full sheet.
 */
#include "app/report/page_painter.h"

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>

#include <stdexcept>

#include "app/report/report_units.h"

namespace report {

namespace {

// Maps page millimetres onto the painter's coordinates.
class PageMapping {
 public:
  // The x and y scales are separate, so a target of another aspect ratio stretches the page; e.g.
  // a 210 mm wide page in an 840 px target gives sx = 4 px per mm.
  PageMapping(const ReportDocument& doc, const QRectF& target)
      : origin_(target.topLeft()),
        sx_(target.width() / doc.pageWidth()),
        sy_(target.height() / doc.pageHeight()) {}

  QPointF point(const QPointF& mm) const { return origin_ + QPointF(mm.x() * sx_, mm.y() * sy_); }
  QRectF rect(const QRectF& mm) const {
    return QRectF(point(mm.topLeft()), QSizeF(mm.width() * sx_, mm.height() * sy_));
  }
  // Lengths such as font sizes and pen widths use the vertical scale only.
  double length(double mm) const { return mm * sy_; }

 private:
  QPointF origin_;
  double sx_, sy_;
};

// A QFont whose size on `device` matches the font's size on the mapped page.
QFont deviceFont(const ReportFont& font, const PageMapping& map, const QPaintDevice& device) {
  QFont qfont(font.family);
  // The font's height on the mapped page in device pixels is turned back into points at the
  // device's logical DPI, so text keeps its share of the page at any target size or printer
  // resolution.
  const double pixels = map.length(pointsToMm(font.pointSize));
  qfont.setPointSizeF(pixels * kPointsPerInch / device.logicalDpiY());
  qfont.setBold(font.bold);
  return qfont;
}

}  // namespace

void paintPage(QPainter& painter, const ReportDocument& doc, int index, const QRectF& target,
               const QDateTime& printedAt) {
  const PageMapping map(doc, target);
  const QPaintDevice& device = *painter.device();
  // TextOp and BoxOp font fields index this list, which follows the order of doc.fonts().
  std::vector<QFont> fonts;
  fonts.reserve(doc.fonts().size());
  for (const ReportFont& f : doc.fonts()) fonts.push_back(deviceFont(f, map, device));

  // save and restore keep the pen and font set here from carrying over to the caller's painter.
  painter.save();
  for (const PageOp& op : doc.page(index).ops) {
    if (const auto* text = std::get_if<TextOp>(&op)) {
      painter.setPen(Qt::black);
      painter.setFont(fonts[text->font]);
      // drawText takes a baseline, so the ascent is added to place the op's point at the top of
      // the text.
      const double ascent = QFontMetricsF(fonts[text->font], &device).ascent();
      painter.drawText(map.point(text->at) + QPointF(0, ascent), text->text);
    } else if (const auto* line = std::get_if<LineOp>(&op)) {
      painter.setPen(QPen(line->color, map.length(line->width)));
      painter.drawLine(map.point(line->from), map.point(line->to));
    } else if (const auto* box = std::get_if<BoxOp>(&op)) {
      painter.setPen(Qt::black);
      painter.setFont(fonts[box->font]);
      // Text stays on one line and is aligned inside the mapped box.
      painter.drawText(map.rect(box->rect), static_cast<int>(box->alignment) | Qt::TextSingleLine,
                       box->text);
    }
  }

  const ReportFooter& footer = doc.footer();
  // The band spans the width between the side margins and fills the bottom margin; e.g. A4 with 5
  // mm margins gives (5, 292, 200, 5). Page numbers in the caption are 1-based.
  if (footer.visible) {
    const PageMargins& m = doc.margins();
    const QRectF band(m.left, doc.pageHeight() - m.bottom, doc.pageWidth() - m.left - m.right,
                      m.bottom);
    painter.setPen(Qt::black);
    painter.setFont(deviceFont(footer.font, map, device));
    painter.drawText(map.rect(band), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                     expandFooterCaption(footer.caption, index + 1, doc.pageCount(),
                                         printedAt.toString(QStringLiteral("yyyy/MM/dd")),
                                         printedAt.toString(QStringLiteral("HH:mm:ss"))));
  }
  painter.restore();
}

void configurePrinter(QPrinter& printer, const ReportDocument& doc) {
  // Full-page mode with zero margins puts the painter's origin at the paper's corner, so page
  // millimetres map onto the whole sheet.
  printer.setFullPage(true);
  printer.setPageLayout(QPageLayout(QPageSize(doc.paperSize(), QPageSize::Millimeter),
                                    doc.landscape() ? QPageLayout::Landscape : QPageLayout::Portrait,
                                    QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
}

int printReport(const ReportDocument& doc, QPrinter& printer, int fromPage, int toPage,
                const QDateTime& printedAt) {
  // Pages are 1-based and the range is clamped to the document; e.g. 0 to 99 on a 5-page document
  // prints 1 to 5. An empty range returns 0 without touching the printer.
  const int first = std::max(fromPage, 1);
  const int last = std::min(toPage, doc.pageCount());
  if (first > last) return 0;
  configurePrinter(printer, doc);
  QPainter painter;
  // A painter that cannot start on the printer becomes an exception, which the caller shows as a
  // message.
  if (!painter.begin(&printer)) throw std::runtime_error("無法啟動印表機.");
  const QRectF sheet(0, 0, printer.width(), printer.height());
  for (int page = first; page <= last; ++page) {
    // New pages are started only between pages, so no blank sheet begins the job.
    if (page > first) printer.newPage();
    paintPage(painter, doc, page - 1, sheet, printedAt);
  }
  painter.end();
  return last - first + 1;
}

}  // namespace report
