// The shell's "open" verb: a local file goes to the desktop's opener, which
// starts the program registered for the file's type. When none can open it,
// the user is told so instead of seeing nothing happen.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class DocumentOpener : public QObject {
  Q_OBJECT

 public:
  // `opener` is the desktop's open command, looked up in PATH.
  explicit DocumentOpener(QObject* parent = nullptr, QString opener = QStringLiteral("xdg-open"));

  // The message for a file that no program opened.
  static QString cannotOpenText(const QString& file);

 public slots:
  // Starts the opener on the file and returns at once. The opener fails when
  // no program is registered for the file's type (or it is not installed):
  // the user is then shown cannotOpenText over the active window.
  void open(const QUrl& url);

 signals:
  // The opener has finished with the file; `opened` is false when it failed.
  void answered(const QString& file, bool opened);

 private:
  QString opener;
};

// Makes every QDesktopServices::openUrl of a local file in the program go
// through one DocumentOpener.
void useDocumentOpener();
