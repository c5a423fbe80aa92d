/*
 * Lets the operator pick a folder. The drive list chooses which mounted volume the tree shows, the
 * tree lists only that volume's folders, and the read-only box below shows the path of the current
 * folder. Choosing a drive roots the tree on the drive's parent and hides every sibling row, so
 * the drive is the one top item. The tree keeps the current folder centred while folders load,
 * until the operator clicks, types or scrolls in it. F4 ends with mrOk and Esc with mrCancel; the
 * caller then reads selectedFolder.
 */
#include "app/folder_select_form.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileSystemModel>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStorageInfo>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

#include "app/report/box_label.h"
#include "app/report/drop_down_escape.h"

// The file system's root comes first; each other valid, ready volume follows once, however many
// times it is mounted.
QStringList mountedDrives() {
  QStringList drives{QStorageInfo::root().rootPath()};
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
    if (volume.isValid() && volume.isReady() && !drives.contains(volume.rootPath())) drives << volume.rootPath();
  // Sorting from the second entry keeps the root at the top.
  std::sort(drives.begin() + 1, drives.end());
  return drives;
}

TFolderSelectForm::TFolderSelectForm(QWidget* owner) : TForm(owner) {
  setWindowTitle(QStringLiteral("資料"));
  resize(800, 600);
  setResizable(QSize(480, 360));

  saveAction = newAction("saveAction", QStringLiteral("確定 F4"), Qt::Key_F4, [this] { saveActionExecute(); },
                         QStringLiteral("確定"));
  exitAction = newAction("exitAction", QStringLiteral("取消 Esc"), Qt::Key_Escape, [this] { exitActionExecute(); },
                         QStringLiteral("取消"));
  // Without a handler, F1 does nothing here.
  helpAction = newAction("helpAction", QStringLiteral("說明 F1"), Qt::Key_F1);

  DriveComboBox1 = new QComboBox;
  DriveComboBox1->setObjectName(QStringLiteral("DriveComboBox1"));
  DriveComboBox1->addItems(mountedDrives());
  keepEscapeInOpenList(DriveComboBox1);

  directories = new QFileSystemModel(this);
  // Only folders are listed, without the . and .. entries; read-only, so no folder can be renamed
  // or moved in the tree.
  directories->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
  directories->setReadOnly(true);

  DirectoryListBox1 = new QTreeView;
  DirectoryListBox1->setObjectName(QStringLiteral("DirectoryListBox1"));
  DirectoryListBox1->setAccessibleName(QStringLiteral("資料夾"));  // a tree takes no name from its label
  DirectoryListBox1->setModel(directories);
  DirectoryListBox1->setHeaderHidden(true);
  // Only the name column stays; every other column of the model is hidden.
  for (int column = 1; column < directories->columnCount(); ++column) DirectoryListBox1->hideColumn(column);

  folder = new QLineEdit;
  folder->setObjectName(QStringLiteral("folder"));
  folder->setReadOnly(true);

  auto* fields = new QGridLayout;
  fields->addWidget(boxLabel(QStringLiteral("磁碟:"), DriveComboBox1), 0, 0);
  fields->addWidget(DriveComboBox1, 0, 1);
  fields->addWidget(boxLabel(QStringLiteral("資料夾:"), DirectoryListBox1), 1, 0, Qt::AlignTop);
  fields->addWidget(DirectoryListBox1, 1, 1);
  fields->addWidget(boxLabel(QStringLiteral("選擇:"), folder), 2, 0);
  fields->addWidget(folder, 2, 1);
  fields->setRowStretch(1, 1);

  actionPanel = newActionPanel({{&saveButton, saveAction}, {&exitButton, exitAction}}, QSize(120, 40), Align::Right);

  auto* page = new QVBoxLayout(this);
  page->addLayout(fields, 1);
  page->addWidget(actionPanel);

  connect(DriveComboBox1, &QComboBox::activated, this, [this] { guarded(this, [this] { DriveComboBox1Change(); }); });
  connect(DirectoryListBox1->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { guarded(this, [this] { DirectoryListBox1Change(); }); });
  // Rows that the model loads beside the drive after it was shown would otherwise appear; they are
  // hidden again as they arrive.
  connect(directories, &QFileSystemModel::rowsInserted, this, [this](const QModelIndex& parent) {
    if (parent == driveIndex.parent()) setBesideDriveHidden(true);
  });
  // Folders load lazily and move rows; each time, the selection is brought back to the centre
  // while followSelection holds.
  connect(directories, &QFileSystemModel::directoryLoaded, this, [this] { keepSelectionInView(); });
  connect(directories, &QFileSystemModel::layoutChanged, this, [this] { keepSelectionInView(); });
  // Input on the tree, its viewport or its scroll bar ends the following, so the view no longer
  // jumps away from where the operator scrolled.
  for (QWidget* part : {static_cast<QWidget*>(DirectoryListBox1), DirectoryListBox1->viewport(),
                        static_cast<QWidget*>(DirectoryListBox1->verticalScrollBar())})
    part->installEventFilter(this);

  const QString current = QDir::currentPath();
  const QString drive = QStorageInfo(current).rootPath();
  // The working folder's drive is added when mountedDrives left it out, so the box can show it.
  if (DriveComboBox1->findText(drive) < 0) DriveComboBox1->addItem(drive);
  DriveComboBox1->setCurrentText(drive);
  showDrive(drive, current);
  DirectoryListBox1->setFocus();
}

QString TFolderSelectForm::selectedFolder() const {
  return directories->filePath(DirectoryListBox1->currentIndex());
}

// This only watches; every event still goes on to the base filter.
bool TFolderSelectForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress ||
      event->type() == QEvent::Wheel)
    followSelection = false;
  return TForm::eventFilter(watched, event);
}

void TFolderSelectForm::keepSelectionInView() {
  if (followSelection)
    DirectoryListBox1->scrollTo(DirectoryListBox1->currentIndex(), QAbstractItemView::PositionAtCenter);
}

void TFolderSelectForm::showDrive(const QString& drive, const QString& path) {
  followSelection = true;
  // The rows beside the previous drive are shown again first, while driveIndex still names it;
  // otherwise they would stay hidden under the new root.
  setBesideDriveHidden(false);
  directories->setRootPath(drive);
  driveIndex = directories->index(drive);
  // The root is the drive's parent, not the drive, so the drive is a visible item that can be
  // selected; setBesideDriveHidden then leaves it as the only row shown.
  DirectoryListBox1->setRootIndex(driveIndex.parent());
  setBesideDriveHidden(true);
  const QModelIndex selected = directories->index(path);
  DirectoryListBox1->setCurrentIndex(selected);
  DirectoryListBox1->expand(selected);
  keepSelectionInView();
}

void TFolderSelectForm::setBesideDriveHidden(bool hidden) {
  // Before the first drive is shown, there is nothing to hide or show.
  if (!driveIndex.isValid()) return;
  const QModelIndex parent = driveIndex.parent();
  for (int row = 0; row < directories->rowCount(parent); ++row)
    DirectoryListBox1->setRowHidden(row, parent, hidden && row != driveIndex.row());
}

void TFolderSelectForm::DriveComboBox1Change() {
  const QString drive = DriveComboBox1->currentText();
  // A newly chosen drive starts with the drive itself selected.
  showDrive(drive, drive);
}

void TFolderSelectForm::DirectoryListBox1Change() { folder->setText(selectedFolder()); }

void TFolderSelectForm::saveActionExecute() { setModalResult(mrOk); }

void TFolderSelectForm::exitActionExecute() { setModalResult(mrCancel); }
