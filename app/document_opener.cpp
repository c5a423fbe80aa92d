#include "app/document_opener.h"

#include <QApplication>
#include <QDesktopServices>
#include <QProcess>

#include "app/yes_no_form.h"

DocumentOpener::DocumentOpener(QObject* parent, QString opener) : QObject(parent), opener(std::move(opener)) {}

QString DocumentOpener::cannotOpenText(const QString& file) {
  return QStringLiteral("無法開啟檔案:\n%1\n這台電腦沒有可以開啟這種檔案的程式.").arg(file);
}

void DocumentOpener::open(const QUrl& url) {
  const QString file = url.toLocalFile();
  // The opener may run the program it starts in its own place (so finishing
  // only when the user closes it): its streams must not hang on this process.
  auto* process = new QProcess(this);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  auto answer = [this, process, file](bool opened) {
    if (!opened) showMessage(cannotOpenText(file), QApplication::activeWindow());
    emit answered(file, opened);
    // Only now: the message's own event loop runs inside the process's signal.
    process->deleteLater();
  };
  connect(process, &QProcess::finished, this, [answer](int code, QProcess::ExitStatus status) {
    answer(status == QProcess::NormalExit && code == 0);
  });
  connect(process, &QProcess::errorOccurred, this, [answer](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) answer(false);
  });
  process->start(opener, {file});
}

void useDocumentOpener() {
  QDesktopServices::setUrlHandler(QStringLiteral("file"), new DocumentOpener(qApp), "open");
  // The handler goes with the application object; Qt wants it unregistered first.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit,
                   [] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
}
