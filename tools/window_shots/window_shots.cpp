// Takes screenshots of every window of the program as a user meets them, on
// the display the program runs on (for instance a virtual one of a laptop's
// size: xvfb-run -s "-screen 0 1280x800x24" torvik_window_shots shots/).
// It runs the real program in the current folder, with its database there,
// and walks it: main window, the notice for a malformed mobile number, the
// error box of a token lookup that cannot connect (the vendor service is
// looked for on a closed local port), with its details shown too, record
// list, record editor, print preview (with its paper list open), the export's
// save dialog, folder picker (with its drive list open), settings with its
// key file dialog, the bulk-send window (a job stopped halfway, then a new
// list with numbers left out, and the notice that no key is set), and the
// close question.
// Each picture is <folder>/<n>-<window>.png of the whole screen. So that the
// file dialogs list a folder and a file, the walk makes the folder "匯出" and
// the file "金鑰.json" in the current folder.
#include <QAction>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>

#include "app/bulk_send_form.h"
#include "app/controls.h"
#include "app/folder_select_form.h"
#include "app/main_form.h"
#include "app/program.h"
#include "app/record_form.h"
#include "app/record_list_form.h"
#include "app/system_setup_form.h"
#include "app/report/print_preview_form.h"
#include "app/tables/tables.h"
#include "app/yes_no_form.h"
#include "engine/query/cursor.h"
#include "wrapper/code_page.h"

namespace {

// Lets the window manager place the window and the window paint itself.
void settle(int milliseconds = 800) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

class WindowWalk : public QObject {
 public:
  explicit WindowWalk(QString folder) : folder(std::move(folder)) { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
      QPointer<QWidget> window = static_cast<QWidget*>(watched);
      QTimer::singleShot(0, this, [this, window] {
        settle();
        if (window && window->isVisible()) shown(window);
      });
    }
    return false;
  }

 private:
  void shot(const char* name) {
    const QString file = QStringLiteral("%1/%2-%3.png").arg(folder).arg(++count).arg(QString::fromLatin1(name));
    if (!QGuiApplication::primaryScreen()->grabWindow(0).save(file)) std::fprintf(stderr, "cannot save %s\n", qPrintable(file));
  }

  void openList(QComboBox* list, const char* name) {
    list->showPopup();
    settle(400);
    shot(name);
    list->hidePopup();
  }

  void shown(QWidget* window) {
    if (auto* main = qobject_cast<TMainForm*>(window)) {
      if (mainSeen++) return;
      seedRecords();
      shot("main");
      main->mobile->setText(QStringLiteral("0912"));
      main->Button1->click();
      main->mobile->setText(QStringLiteral("0912345678"));
      main->Button1->click();
      main->recordAction->trigger();
      main->productAction->trigger();
      main->systemAction->trigger();
      main->bulkAction->trigger();
      main->exitAction->trigger();
    } else if (auto* list = qobject_cast<TRecordListForm*>(window)) {
      shot("record_list");
      list->insertAction->trigger();
      list->printAction->trigger();
      list->closeAction->trigger();
    } else if (auto* editor = qobject_cast<TRecordForm*>(window)) {
      shot("editor");
      editor->exitAction->trigger();
    } else if (auto* preview = qobject_cast<TPrintPreviewForm*>(window)) {
      shot("preview");
      openList(preview->pageSize, "preview_paper_list");
      preview->exportButton->click();
      preview->NoAction->trigger();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(window)) {
      shot(dialog->acceptMode() == QFileDialog::AcceptSave ? "save_dialog" : "open_dialog");
      dialog->reject();
    } else if (auto* picker = qobject_cast<TFolderSelectForm*>(window)) {
      shot("folder_picker");
      openList(picker->DriveComboBox1, "folder_picker_drive_list");
      picker->exitAction->trigger();
    } else if (auto* settings = qobject_cast<TSystemSetupForm*>(window)) {
      shot("settings");
      settings->keyFileButton->click();
      settings->exitAction->trigger();
    } else if (auto* bulk = qobject_cast<TBulkSendForm*>(window)) {
      shot("bulk_send_job");
      bulk->jobList->setCurrentIndex(0);
      emit bulk->jobList->activated(0);
      bulk->numbers->setPlainText(QStringLiteral("手機號碼\n0912 345 678\n0912-345-679\n+886 912 345 680\n0912345\n"
                                                 "0912345678\n0933111222\n"));
      settle(800);
      shot("bulk_send_list");
      bulk->startAction->trigger();  // the program has no service-account key here: a notice says so
      bulk->closeAction->trigger();
    } else if (auto* box = qobject_cast<TYesNoForm*>(window)) {
      shot(box->NoButton->isHidden() ? "notice" : "close_question");
      box->YesAction->trigger();
    } else if (auto* failure = qobject_cast<QMessageBox*>(window)) {
      shot("failure");
      for (QAbstractButton* button : failure->buttons()) {
        if (failure->buttonRole(button) == QMessageBox::ActionRole) button->click();  // the details
      }
      settle(400);
      shot("failure_details");
      failure->accept();
    }
  }

  // A few records, so that the list and the report have rows to show; a
  // folder and a file for the file dialogs.
  static void seedRecords() {
    QDir().mkpath(QStringLiteral("匯出"));
    QFile key(QStringLiteral("金鑰.json"));
    if (key.open(QIODevice::WriteOnly)) key.write("{}");
    dbCursor<Record> records;
    if (records.select() == 0) {
      const char16_t* names[][2] = {{u"台北總店", u"週一公休"}, {u"高雄分店", u"新開幕"}, {u"堃記商行", u"負責人: 王堃"}};
      for (const auto& [name, remark] : names) {
        TRecordForm editor(nullptr);
        editor.name->setText(QString::fromUtf16(name));
        editor.remark->setPlainText(QString::fromUtf16(remark));
        Record record{"", 0, "", 0, dbArray<int1>(), dbArray<int1>()};
        editor.storeRecord(record);
        insert(record);
      }
    }
    theDatabase().commit();
    if (listBulkJobs().empty()) seedBulkJob();
  }

  // A job stopped halfway, with a recipient in each state an operator meets.
  static void seedBulkJob() {
    const std::vector<std::string> numbers = {"0912345678", "0912345679", "0912345680", "0933111222",
                                              "0955666777", "0988000111", "0911222333", "0922333444"};
    createBulkJob({"1", "", codePage::fromUtf8("週年慶：全館八折"),
                                     codePage::fromUtf8("週年慶開跑！\r\n全館商品一律八折。"),
                                     "http://www.ardon.example/images/sms/sale.jpg"},
                  numbers, codePage::fromUtf8("客戶名單.xlsx"));
    const std::pair<RecipientState, const char*> states[] = {
        {RecipientState::sent, "projects/ardon-sms/messages/0:1765000000000001"},
        {RecipientState::sent, "projects/ardon-sms/messages/0:1765000000000002"},
        {RecipientState::sent, "projects/ardon-sms/messages/0:1765000000000003"},
        {RecipientState::noToken, "廠商服務沒有手機號碼 0933111222 的 gcm_token：手機還沒有在應用程式登記這個號碼。"},
        {RecipientState::unregistered,
         "FCM 拒絕了這則訊息 (HTTP 404 UNREGISTERED)：這個 gcm_token 已經失效，手機可能移除或重新安裝了應用程式。"},
        {RecipientState::unknown, "傳送已取消，訊息已經送出，但還沒有收到 FCM 的回覆：不知道手機是否收到。"},
        {RecipientState::waiting, ""},
        {RecipientState::waiting, ""}};
    dbCursor<JobRecipient> rows(dbForUpdate);
    rows.select();
    for (const auto& [state, text] : states) {
      const std::string inCodePage = codePage::fromUtf8(text);
      rows->state = static_cast<int1>(state);
      if (state == RecipientState::sent) rows->messageName = text;
      else rows->reason = inCodePage.c_str();
      rows.update();
      rows.next();
    }
    theDatabase().commit();
  }

  QString folder;
  int count = 0;
  int mainSeen = 0;
};

}  // namespace

int main(int argc, char** argv) {
  theDatabase();
  QApplication application(argc, argv);
  setUpProgram();
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("shots");
  QDir().mkpath(folder);
  WindowWalk walk(folder);
  TMainFormSetup setup;
  setup.vendor.baseUrl = "http://127.0.0.1:9/";  // the discard port: nobody answers there
  TMainForm form(nullptr, setup);
  form.show();
  const int status = application.exec();
  // Unlike the program, which leaves that to the next start: a walk leaves no shared objects behind.
  theDatabase().close();
  return status;
}
