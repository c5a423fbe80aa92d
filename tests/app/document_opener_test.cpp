/*
 * Tests DocumentOpener with shell scripts written into a temporary directory as the opener
 * program. Each script appends its argument to opened.txt and exits with a chosen code. The first
 * test checks, for each exit code, the answered signal's file and flag and whether cannotOpenText
 * was shown. The second sends a local file through QDesktopServices after useDocumentOpener, with
 * PATH set so that no opener is found.
 */
#include "app/document_opener.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <string>

#include "tests/app/dialog_answerer.h"
#include "tests/app/window_driver.h"
#include "tests/support/temp_dir.h"

namespace {

// An opener that notes the file it was given and ends with `exitCode`, as
// xdg-open ends with 3 when no program is registered for the file's type.
QString fakeOpener(const TempDir& dir, int exitCode) {
  const QString path = QString::fromStdString(dir.file("opener" + std::to_string(exitCode)));
  QFile script(path);
  EXPECT_TRUE(script.open(QIODevice::WriteOnly));
  // %1 becomes the log file's path and %2 the exit code; "$1" is quoted so that a file name with
  // spaces or non-ASCII characters reaches the log as one line.
  script.write(QStringLiteral("#!/bin/sh\necho \"$1\" >> \"%1\"\nexit %2\n")
                   .arg(QString::fromStdString(dir.file("opened.txt")))
                   .arg(exitCode)
                   .toUtf8());
  script.close();
  // The script runs only with the owner-execute bit set.
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

QString openedFiles(const TempDir& dir) {
  QFile log(QString::fromStdString(dir.file("opened.txt")));
  return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

struct Case {
  const char* what;
  int exitCode;  // -1: the opener is not installed
  bool told;
};

TEST(DocumentOpener, TellsTheUserWhenNoProgramOpensTheFile) {
  const Case cases[] = {{"a program opened it", 0, false},
                        {"no program for the type", 3, true},
                        {"the opener failed", 4, true},
                        {"no opener installed", -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const QString file = QString::fromStdString(dir.file("清單.doc"));
    const QString opener =
        c.exitCode < 0 ? QString::fromStdString(dir.file("missing-opener")) : fakeOpener(dir, c.exitCode);
    DialogAnswerer answerer;
    DocumentOpener documents(nullptr, opener);
    QSignalSpy answered(&documents, &DocumentOpener::answered);
    documents.open(QUrl::fromLocalFile(file));
    // The signal may already have been emitted by open(), and wait() would only catch a later one,
    // so the spy is checked first.
    ASSERT_TRUE(!answered.isEmpty() || answered.wait(10000)) << "the opener never answered";
    EXPECT_EQ(answered.at(0).at(0).toString(), file);
    EXPECT_EQ(answered.at(0).at(1).toBool(), !c.told);
    EXPECT_EQ(answerer.messages,
              c.told ? QStringList{DocumentOpener::cannotOpenText(file)} : QStringList{});
    if (c.exitCode >= 0) {
      // Exactly one line means the opener ran once with the file's full path.
      EXPECT_EQ(openedFiles(dir), file + u'\n');
    }
  }
}

// The program's desktop services take local files to the opener, which tells
// the user when it cannot run (here: no xdg-open on the search path).
TEST(DocumentOpener, DesktopServicesUseItForLocalFiles) {
  TempDir dir;
  // PATH is saved here so that it can be restored at the end.
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(dir.path()));
  DialogAnswerer answerer;
  useDocumentOpener();
  const QString file = QString::fromStdString(dir.file("list.xls"));
  EXPECT_TRUE(QDesktopServices::openUrl(QUrl::fromLocalFile(file)));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !answerer.messages.isEmpty(); }, 10000))
      << "no message about the file that could not be opened";
  EXPECT_EQ(answerer.messages, QStringList{DocumentOpener::cannotOpenText(file)});
  // Removes the file handler so that later tests open files through the default handling again.
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  qputenv("PATH", path);
}

}  // namespace
