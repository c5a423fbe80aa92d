// The main window "Ardon SMS": composes a push message, looks up the phone's
// GCM token, stores each message and sends it, through FCM's HTTP v1 API when
// a service-account key is set and through the legacy GCM service otherwise.
// It opens the program's database when it is first shown, takes the saved
// settings (系統設定 F9) from it, and launches the record windows and the
// bulk-send window (大量傳送 Shift+F4: one message to many phones).
//
// A request blocks the window until it ends; meanwhile the window shows the
// wait cursor and its controls are disabled, and what the user typed or
// clicked in the meantime is dropped. A request that failed is told in
// Chinese, with its cause and what to do (failure.h). Before the FCM sender
// tries again, Memo2 shows why and how many seconds it waits.
#pragma once

#include <QRect>
#include <QString>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/form.h"
#include "app/secret_store.h"
#include "app/system_settings.h"
#include "net/fcm_sender.h"
#include "net/gcm_sender.h"
#include "net/vendor_service.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class TALEdit;
class TXiButton;

// What the window works with. The defaults are the program's own: the
// database "Torvik", the services built into the program, and the secret
// store of the desktop (or the file that takes its place). The saved
// settings take the place of the keys, the vendor address and its password.
struct TMainFormSetup {
  std::string databaseName = "Torvik";
  VendorConfig vendor;
  GcmConfig gcm;
  FcmConfig fcm;
  GcmClock clock = [] { return std::time(nullptr); };
  std::function<std::unique_ptr<SecretStore>()> secretStore = openSecretStore;
};

class TMainForm : public TForm {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* owner = nullptr, TMainFormSetup setup = {});

  // True once the first showing found the database unusable: it could not be
  // opened, or another process has it open. Closing then asks nothing.
  bool dbUnavailable = false;

  // The window's controls lie on `client`, which is scrolled only where the
  // screen is too small for the whole window.
  QScrollArea* clientScroller;
  QWidget* client;

  QLabel* instructionLabel;
  TXiButton* exitButton;
  TALEdit* id;
  TALEdit* gcm_token;
  TXiButton* XiButton4;
  TALEdit* msg;
  TALEdit* title;
  TALEdit* imgurl;
  QPlainTextEdit* Memo1;
  QPlainTextEdit* Memo2;
  TALEdit* mobile;
  QPushButton* Button1;
  TXiButton* XiButton1;
  TXiButton* systemButton;  // the settings window, as F9
  TXiButton* bulkButton;    // the bulk-send window, as Shift+F4
  TALEdit* password;
  QPlainTextEdit* content;

  QLabel* idLabel;
  QLabel* gcmTokenLabel;
  QLabel* msgLabel;
  QLabel* titleLabel;
  QLabel* imgurlLabel;
  QLabel* memo1Label;
  QLabel* memo2Label;
  QLabel* mobileLabel;
  QLabel* passwordLabel;
  QLabel* contentLabel;

  QAction* helpAction;      // F1
  QAction* categoryAction;  // F2
  QAction* recordAction;    // F3
  QAction* customerAction;  // F4
  QAction* productAction;   // F5
  QAction* expenseAction;   // F6
  QAction* cashAction;      // F7
  QAction* employeeAction;  // F8
  QAction* systemAction;    // F9
  QAction* reportAction;    // F10
  QAction* backupAction;    // F11
  QAction* exitAction;      // F12
  QAction* bulkAction;      // Shift+F4

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Opens the database and loads the last stored message into the boxes,
  // moves the secrets that a file of an older build holds to the secret
  // store, and takes the saved settings; runs once, right after the first
  // showing.
  void FormShow();
  // False keeps the window open.
  bool FormClose();

  void exitActionExecute();
  void categoryActionExecute();
  void recordActionExecute();
  void productActionExecute();
  // The settings window; saved settings serve the next request.
  void systemActionExecute();
  // The bulk-send window (大量傳送), with the services of this window and
  // its id, msg, title, content and imgurl as a new job's message.
  void bulkActionExecute();

  // "Send Message": the account check, then store, build and post.
  void XiButton4Click();
  // "Get Token": the token that the phone registered under its mobile number.
  // A text that is no mobile number (mobile_number.h) is refused with a
  // message before any request; a number typed in another form is shown as
  // the ten digits that are sent.
  void Button1Click();
  // "Send Photo": uploads 0.jpg of the working folder to the photo service.
  void XiButton1Click();
  // Enter (13) in mobile is swallowed (key set to 0) and gets the token.
  void mobileKeyPress(char& key);

  TALEdit* newEdit(const char* name, const QRect& geometry, const QString& text = {});
  QLabel* newLabel(const QString& text, const QRect& geometry);

  // The window at its designed size where its screen's free area holds it with
  // its frame. On a free area that is a little too low (a laptop's with its
  // panel), the layout gives up height between its controls, keeping them
  // whole and in place across; on a smaller one the window is as large as the
  // free area allows, with the designed client area scrolling. The window is
  // moved inside the free area. Runs at each showing and again whenever the
  // frame or the screen changes (the frame is known only once the window
  // system has decorated the window).
  void fitToScreen();
  // The controls at their designed places, with `given` pixels of height
  // given up (0: exactly as designed).
  void layOut(int given);

  // Makes the services from the setup with the saved settings in place.
  void useSettings(const SystemSettings& settings);
  // The store of the saved secrets, made at its first use.
  SecretStore& secretStore();

  // The wait before the FCM sender's next attempt: Memo2 tells why and counts
  // the seconds down while the window, still busy, repaints.
  void waitBeforeRetry(const RetryWait& wait);

  TMainFormSetup setup;
  std::unique_ptr<SecretStore> secrets;
  std::unique_ptr<VendorService> vendor;  // IdHTTP1
  std::unique_ptr<PushSender> sender;     // IdHTTP2 (GCM) or the FCM client
  ServiceConfigs services;                // with the saved settings in place
  bool shownBefore = false;
  QSize fittedRoom;  // the room that fitToScreen last fitted the window into
  QSize designedClient;
  std::vector<std::pair<QWidget*, QRect>> designedGeometry;  // of client's controls
};
