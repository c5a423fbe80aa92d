/*
 * Tests TFolderSelectForm: its keys, its starting folder, how the folder field follows the tree
 * and the drive list, its tab order and its accessible names. The modal tests register their key
 * presses with onNextModal before calling exec, so the keys arrive once the form's own loop is
 * running. They then compare exec's result with mrOk or mrCancel. The folder tests create a
 * TempDir first and expect its path to be the form's starting folder.
 */
#include "app/folder_select_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "tests/app/window_driver.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(FolderSelectForm, F4ChoosesAndEscCancelsWhereverTheFocusIs) {
  const struct {
    const char* how;
    Qt::Key key;
    bool focusOnDrives;
    int result;
  } cases[] = {{"F4 in the tree", Qt::Key_F4, false, mrOk},
               {"Esc in the tree", Qt::Key_Escape, false, mrCancel},
               {"F4 on the drive list", Qt::Key_F4, true, mrOk},
               {"Esc on the drive list", Qt::Key_Escape, true, mrCancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TFolderSelectForm form(nullptr);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("資料"));
    // exec blocks until the form closes, so the keys must be registered before the call.
    onNextModal([&](QWidget*) {
      // Focus is moved inside the callback so that it is on the drive list when the key arrives.
      if (c.focusOnDrives) form.DriveComboBox1->setFocus();
      pressKey(c.key);
    });
    EXPECT_EQ(form.exec(), c.result);
  }
}

// Esc on the open drive list closes the list; the window stays until the next Esc.
TEST(FolderSelectForm, EscClosesTheOpenDriveListFirst) {
  TFolderSelectForm form(nullptr);
  bool listClosedAlone = false;
  onNextModal([&](QWidget*) {
    form.DriveComboBox1->setFocus();
    form.DriveComboBox1->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }))
        << "the drive list never opened";
    pressKey(Qt::Key_Escape);
    // This holds only when the popup is gone and the form is still shown, which means the first
    // Esc reached the list alone.
    listClosedAlone = QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }) &&
                      form.isVisible();
    // The form is activated again because closing the popup may leave no active window, and the
    // second Esc must reach the form to cancel it.
    form.activateWindow();
    activate(&form);
    pressKey(Qt::Key_Escape);
  });
  EXPECT_EQ(form.exec(), mrCancel);
  EXPECT_TRUE(listClosedAlone);
}

TEST(FolderSelectForm, StartsAtTheCurrentDirectory) {
  TempDir work;
  const QString current = QString::fromStdString(work.path());
  TFolderSelectForm form(nullptr);
  EXPECT_EQ(form.selectedFolder(), current);
  EXPECT_EQ(form.folder->text(), current);
  EXPECT_TRUE(form.folder->isReadOnly());
}

TEST(FolderSelectForm, FolderFollowsTheSelectionWithoutChangingTheCurrentDirectory) {
  TempDir work;
  const QString current = QString::fromStdString(work.path());
  const QString sub = current + QStringLiteral("/報表");
  ASSERT_TRUE(QDir().mkdir(sub));
  TFolderSelectForm form(nullptr);
  auto* model = qobject_cast<QFileSystemModel*>(form.DirectoryListBox1->model());
  ASSERT_NE(model, nullptr);
  // Selecting a row in the tree is enough for selectedFolder and the folder field to follow.
  form.DirectoryListBox1->setCurrentIndex(model->index(sub));
  EXPECT_EQ(form.selectedFolder(), sub);
  EXPECT_EQ(form.folder->text(), sub);
  // Choosing a folder must leave the process's current directory unchanged.
  EXPECT_EQ(QDir::currentPath(), current);
}

TEST(FolderSelectForm, DriveListHoldsTheRootAndSwitchesTheTree) {
  TempDir work;
  EXPECT_EQ(mountedDrives().value(0), QStringLiteral("/"));
  TFolderSelectForm form(nullptr);
  const int root = form.DriveComboBox1->findText(QStringLiteral("/"));
  ASSERT_GE(root, 0);
  form.DriveComboBox1->setCurrentIndex(root);
  // setCurrentIndex does not emit activated, which Qt sends only on user interaction, so the
  // signal is emitted here as a user's choice would emit it.
  emit form.DriveComboBox1->activated(root);
  EXPECT_EQ(form.selectedFolder(), QStringLiteral("/"));
  EXPECT_EQ(form.folder->text(), QStringLiteral("/"));
  // The drive is the tree's one visible top node.
  QTreeView* tree = form.DirectoryListBox1;
  const QModelIndex top = tree->rootIndex();
  int visible = 0;
  // Counts the rows under the tree's root index that are not hidden.
  for (int row = 0; row < tree->model()->rowCount(top); ++row)
    if (!tree->isRowHidden(row, top)) ++visible;
  EXPECT_EQ(visible, 1);
}

TEST(FolderSelectForm, TabAndShiftTabGoThroughEveryControl) {
  TFolderSelectForm form(nullptr);
  form.show();
  activate(&form);
  // The list gives the expected focus order, which Tab follows forward and Shift+Tab follows
  // backward.
  expectTabOrder(&form, {form.DriveComboBox1, form.DirectoryListBox1, form.folder, form.saveButton, form.exitButton});
}

TEST(FolderSelectForm, EveryControlHasAnAccessibleNameOfItsOwn) {
  TFolderSelectForm form(nullptr);
  expectAccessibleNames(&form);
}

}  // namespace
