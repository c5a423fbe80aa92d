// The settings window "系統設定" (F9 on the main window): how the program
// reaches its services. The service-account key of FCM's HTTP v1 API (read
// from a key file that the operator picks, checked before it is taken), the
// legacy GCM server key, and the vendor service's address and password. Saved
// on "儲存 F4" (app/system_settings.h): the secrets in the secret store, which
// the window names, the rest in the database; a box left empty stands for the
// value built into the program. Secrets are never shown: the key boxes echo
// as a password box does, and the private key not at all.
#pragma once

#include <QString>

#include <string>

#include "app/form.h"
#include "app/system_settings.h"

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class SecretStore;

class TSystemSetupForm : public TForm {
  Q_OBJECT

 public:
  // Shows the saved settings, whose secrets secrets keeps; the database must
  // be open.
  TSystemSetupForm(QWidget* owner, SecretStore& secrets);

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
  // Where the secrets are kept, and which saved ones it did not give.
  QLabel* secretsLocation;
  QLabel* secretsUnavailable;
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
  // A key is set: chosen here, or saved but out of the store's reach.
  bool hasKey() const;

  SecretStore& secrets;
  // The settings as loaded; the key leaves its unavailable secrets once
  // another key is chosen or it is removed.
  SystemSettings saved;
  std::string serviceAccountKey;
};
