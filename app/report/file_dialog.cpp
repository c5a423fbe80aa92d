/*
 * Gives the program's file dialog a list that shows dates in a fixed yyyy/MM/dd HH:mm form and
 * file sizes in traditional units. It does this through an identity proxy between the dialog's
 * file system model and its views. The constructor installs the proxy, switches to the detail view
 * and sizes the size-to-date columns to fit their contents.
 */
#include "app/report/file_dialog.h"

#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QTreeView>

namespace {

// The dialog's columns: name, size, type, date modified.
constexpr int sizeColumn = 1;
constexpr int dateColumn = 3;

// The dialog's file list with the size and date texts above.
class FileListTexts : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    // Only display texts from a file system model are replaced; other roles, or a proxy over
    // another model, pass through unchanged.
    if (role != Qt::DisplayRole || !files) return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    if (index.column() == dateColumn)
      return QLocale().toString(files->lastModified(source), QStringLiteral("yyyy/MM/dd HH:mm"));
    // Folders keep the source text. A file under 1024 bytes shows its byte count, e.g. 512 gives
    // "512 位元組"; larger files get one decimal in powers of 1024, e.g. 1536 gives "1.5 KB".
    if (index.column() == sizeColumn && !files->isDir(source)) {
      const qint64 bytes = files->size(source);
      if (bytes < 1024) return QStringLiteral("%1 位元組").arg(bytes);
      return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
    }
    return QIdentityProxyModel::data(index, role);
  }
};

}  // namespace

TFileDialog::TFileDialog(QWidget* owner, const QString& caption) : QFileDialog(owner, caption) {
  setOption(QFileDialog::DontUseNativeDialog);
  setProxyModel(new FileListTexts(this));
  setViewMode(QFileDialog::Detail);
  // The tree is found by its object name inside Qt's own dialog; if it is not there, the columns
  // keep their default widths.
  if (auto* list = findChild<QTreeView*>(QStringLiteral("treeView"))) {
    for (int column = sizeColumn; column <= dateColumn; ++column)
      list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  resize(760, 480);
}
