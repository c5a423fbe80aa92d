// The settings window "系統設定" (F9 on the main window): how the program
// reaches its services. The service-account key of FCM's HTTP v1 API (read
// from a key file that the operator picks, checked before it is taken), the
// legacy GCM server key, and the vendor service's address and password. Kept
// in the database's SystemSetup table, committed on save; a box left empty
// stands for the value built into the program. Secrets are never shown: the
// key boxes echo as a password box does, and the private key not at all.
#pragma once

#include <QString>

#include <string>

#include "app/form.h"

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

// The saved settings; every text empty where nothing was saved.
struct SystemSettings {
  std::string serviceAccountKey;  // the key file's text
  std::string keyFile;            // where it was read from, in the code page
  std::string gcmServerKey;
  std::string vendorBaseUrl;
  std::string vendorPassword;
};

// Reads the saved settings, ending with a commit.
SystemSettings loadSystemSettings();
// Replaces the saved settings and commits.
void saveSystemSettings(const SystemSettings& settings);

class TSystemSetupForm : public TForm {
  Q_OBJECT

 public:
  // Shows the saved settings; the database must be open.
  explicit TSystemSetupForm(QWidget* owner);

  // Reads and checks a key file as the file dialog's choice would; a file that
  // is not a service-account key is refused with a message, and the key that
  // was there stays.
  void loadKeyFile(const QString& path);

  QLineEdit* keyFile;  // read-only: where the key came from
  QPushButton* keyFileButton;
  QPushButton* removeKeyButton;
  QLabel* projectId;
  QLabel* clientEmail;
  QLineEdit* gcmServerKey;
  QLineEdit* vendorBaseUrl;
  QLineEdit* vendorPassword;
  QFrame* actionPanel;
  QPushButton* saveButton;
  QPushButton* exitButton;

  QAction* saveAction;  // F4
  QAction* exitAction;  // Esc

 private:
  void saveActionExecute();
  void exitActionExecute();
  void keyFileButtonClick();
  void removeKeyButtonClick();
  // Shows the key's project and account, or that there is none.
  void showKey();

  std::string serviceAccountKey;
};
