/*
 * Builds the settings window and moves values between its boxes and the stored settings:
 * loadSystemSettings fills them, and saveSystemSettings writes them back on save. The chosen key's
 * text is held in serviceAccountKey, not in a box. showKey derives the project and account labels
 * from that text, or, when the store could not give the key back, from what saved recorded. saved
 * keeps the settings as loaded, so saving starts from them and replaces only the fields this
 * window edits.
 */
#include "app/system_setup_form.h"

#include <QAction>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/program.h"
#include "app/report/box_label.h"
#include "app/report/file_dialog.h"
#include "app/secret_store.h"
#include "app/yes_no_form.h"
#include "net/endpoints.h"
#include "net/service_account.h"

namespace {

// Far more than any key file: a larger file is no key.
constexpr qint64 keyFileLimit = 1 << 20;

QLineEdit* newBox(const char* name, const QString& placeholder, bool secret) {
  auto* box = new QLineEdit;
  box->setObjectName(QString::fromLatin1(name));
  box->setPlaceholderText(placeholder);
  box->setMinimumWidth(420);
  if (secret) box->setEchoMode(QLineEdit::Password);
  return box;
}

QLabel* newValue(const char* name) {
  auto* label = new QLabel;
  label->setObjectName(QString::fromLatin1(name));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

bool isAddress(const QString& text) {
  return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"));
}

}  // namespace

TSystemSetupForm::TSystemSetupForm(QWidget* owner, SecretStore& secrets) : TForm(owner), secrets(secrets) {
  setWindowTitle(QStringLiteral("系統設定"));

  saveAction = newAction(
      "saveAction", QStringLiteral("儲存 F4"), Qt::Key_F4, [this] { saveActionExecute(); }, QStringLiteral("儲存"));
  exitAction = newAction(
      "exitAction", QStringLiteral("取消 Esc"), Qt::Key_Escape, [this] { exitActionExecute(); },
      QStringLiteral("取消"));

  keyFile = newBox("keyFile", QStringLiteral("（未設定）"), false);
  keyFile->setReadOnly(true);
  keyFileButton = new QPushButton(QStringLiteral("選擇金鑰檔…"));
  keyFileButton->setObjectName(QStringLiteral("keyFileButton"));
  removeKeyButton = new QPushButton(QStringLiteral("移除金鑰"));
  removeKeyButton->setObjectName(QStringLiteral("removeKeyButton"));
  projectId = newValue("projectId");
  clientEmail = newValue("clientEmail");
  gcmServerKey = newBox("gcmServerKey", QStringLiteral("（程式內建的金鑰）"), true);
  vendorBaseUrl = newBox("vendorBaseUrl", QString::fromUtf8(endpoints::vendorBaseUrl), false);
  vendorPassword = newBox("vendorPassword", QStringLiteral("（程式內建的密碼）"), true);

  auto* fcm = new QGroupBox(QStringLiteral("FCM HTTP v1：服務帳戶金鑰"));
  auto* fcmRows = new QGridLayout(fcm);
  fcmRows->addWidget(boxLabel(QStringLiteral("金鑰檔:"), keyFile), 0, 0);
  fcmRows->addWidget(keyFile, 0, 1);
  fcmRows->addWidget(keyFileButton, 0, 2);
  fcmRows->addWidget(removeKeyButton, 0, 3);
  fcmRows->addWidget(new QLabel(QStringLiteral("專案 ID:")), 1, 0);
  fcmRows->addWidget(projectId, 1, 1, 1, 3);
  fcmRows->addWidget(new QLabel(QStringLiteral("服務帳戶:")), 2, 0);
  fcmRows->addWidget(clientEmail, 2, 1, 1, 3);
  auto* note = new QLabel(QStringLiteral("設定了金鑰時，訊息經 FCM HTTP v1 送出；沒有金鑰時，經舊版 GCM 服務送出。"));
  note->setWordWrap(true);
  fcmRows->addWidget(note, 3, 0, 1, 4);

  auto* gcm = new QGroupBox(QStringLiteral("舊版 GCM"));
  auto* gcmRows = new QGridLayout(gcm);
  gcmRows->addWidget(boxLabel(QStringLiteral("伺服器金鑰:"), gcmServerKey), 0, 0);
  gcmRows->addWidget(gcmServerKey, 0, 1);

  auto* vendor = new QGroupBox(QStringLiteral("廠商服務"));
  auto* vendorRows = new QGridLayout(vendor);
  vendorRows->addWidget(boxLabel(QStringLiteral("位址:"), vendorBaseUrl), 0, 0);
  vendorRows->addWidget(vendorBaseUrl, 0, 1);
  vendorRows->addWidget(boxLabel(QStringLiteral("密碼:"), vendorPassword), 1, 0);
  vendorRows->addWidget(vendorPassword, 1, 1);
  auto* empty = new QLabel(QStringLiteral("空白的欄位使用程式內建的設定。"));
  vendorRows->addWidget(empty, 2, 0, 1, 2);

  // The store's location is read once, here; the label does not change while the window is open.
  secretsLocation = new QLabel(QStringLiteral("金鑰與密碼保存在：%1").arg(QString::fromStdString(secrets.location())));
  secretsLocation->setObjectName(QStringLiteral("secretsLocation"));
  secretsLocation->setWordWrap(true);
  secretsUnavailable = new QLabel;
  secretsUnavailable->setObjectName(QStringLiteral("secretsUnavailable"));
  secretsUnavailable->setWordWrap(true);
  secretsUnavailable->setStyleSheet(QStringLiteral("color: #c00000"));

  actionPanel =
      newActionPanel({{&saveButton, saveAction}, {&exitButton, exitAction}}, QSize(120, 40), Align::Right);
  // Enter in a box stays in the box; only the actions' keys answer the dialog.
  for (QPushButton* button : {keyFileButton, removeKeyButton, saveButton, exitButton}) button->setAutoDefault(false);

  auto* page = new QVBoxLayout(this);
  page->addWidget(fcm);
  page->addWidget(gcm);
  page->addWidget(vendor);
  page->addWidget(secretsLocation);
  page->addWidget(secretsUnavailable);
  page->addWidget(actionPanel);
  page->setSizeConstraint(QLayout::SetFixedSize);

  connect(keyFileButton, &QPushButton::clicked, this, [this] { guarded(this, [this] { keyFileButtonClick(); }); });
  connect(removeKeyButton, &QPushButton::clicked, this,
          [this] { guarded(this, [this] { removeKeyButtonClick(); }); });

  // Loading comes after every box exists, since each value goes straight into its box. The key's
  // text may come back empty even though a key was saved; hasKey covers that case through
  // saved.unavailable.
  saved = loadSystemSettings(secrets);
  serviceAccountKey = saved.serviceAccountKey;
  keyFile->setText(fromAnsi(saved.keyFile));
  gcmServerKey->setText(fromAnsi(saved.gcmServerKey));
  vendorBaseUrl->setText(fromAnsi(saved.vendorBaseUrl));
  vendorPassword->setText(fromAnsi(saved.vendorPassword));
  secretsUnavailable->setText(QString::fromStdString(saved.unavailableNotice));
  // The red notice is shown only when the store reported secrets it could not give.
  secretsUnavailable->setVisible(!saved.unavailableNotice.empty());
  showKey();
  keyFileButton->setFocus();
}

// Example: a key saved earlier that the store cannot reach leaves serviceAccountKey empty with
// "serviceAccountKey" in saved.unavailable, so this is still true and the key can still be
// removed.
bool TSystemSetupForm::hasKey() const {
  return !serviceAccountKey.empty() || saved.unavailable.contains("serviceAccountKey");
}

void TSystemSetupForm::showKey() {
  // The remove button follows hasKey, so it is disabled whenever there is nothing to remove.
  removeKeyButton->setEnabled(hasKey());
  if (!hasKey()) {
    projectId->setText(QStringLiteral("—"));
    clientEmail->setText(QStringLiteral("（沒有金鑰：經舊版 GCM 服務送出）"));
    return;
  }
  if (serviceAccountKey.empty()) {
    // Saved, but out of the store's reach now: what the database keeps of it.
    projectId->setText(QString::fromStdString(saved.projectId));
    clientEmail->setText(QString::fromStdString(saved.clientEmail));
    return;
  }
  // parseServiceAccount throws ServiceAccountError on text that is not a key; its message then
  // takes the account's place.
  try {
    const ServiceAccount account = parseServiceAccount(serviceAccountKey);
    projectId->setText(QString::fromStdString(account.projectId));
    clientEmail->setText(QString::fromStdString(account.clientEmail));
  } catch (const ServiceAccountError& error) {
    projectId->setText(QStringLiteral("—"));
    clientEmail->setText(QString::fromUtf8(error.what()));
  }
}

void TSystemSetupForm::loadKeyFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    showMessage(QStringLiteral("無法讀取金鑰檔 %1：%2").arg(path, file.errorString()), this);
    return;
  }
  // Reads at most one byte past the limit, so a larger file is detected without reading all of it.
  // A 2 MiB file yields 1 048 577 bytes, which exceeds keyFileLimit and is refused.
  const QByteArray text = file.read(keyFileLimit + 1);
  try {
    if (text.size() > keyFileLimit) throw ServiceAccountError("這個檔案不是服務帳戶金鑰：檔案太大。");
    // Parsed only as a check; the result is dropped. On any refusal, serviceAccountKey and the
    // path box keep the previous key.
    parseServiceAccount(std::string_view(text.constData(), static_cast<size_t>(text.size())));
  } catch (const ServiceAccountError& error) {
    showMessage(QString::fromUtf8(error.what()), this);
    return;
  }
  // The new key is taken only after it passes the check. Erasing the unavailable marker lets
  // hasKey rest on the new text, and saving no longer carries the old key's marker.
  serviceAccountKey = text.toStdString();
  saved.unavailable.erase("serviceAccountKey");
  keyFile->setText(path);
  showKey();
}

void TSystemSetupForm::keyFileButtonClick() {
  TFileDialog dialog(this, QStringLiteral("選擇服務帳戶金鑰檔"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters({QStringLiteral("JSON 金鑰檔 (*.json)"), QStringLiteral("所有檔案 (*)")});
  // Guards against an accepted dialog that returns no file.
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    loadKeyFile(dialog.selectedFiles().constFirst());
}

// Clears the text and the unavailable marker, so hasKey turns false and the labels report that
// messages go through the legacy GCM service. Nothing is stored until the window is saved.
void TSystemSetupForm::removeKeyButtonClick() {
  serviceAccountKey.clear();
  saved.unavailable.erase("serviceAccountKey");
  keyFile->clear();
  showKey();
}

void TSystemSetupForm::saveActionExecute() {
  // Only the address is trimmed, and the trimmed text is what gets saved. An empty address skips
  // the check, because an empty box stands for the built-in value.
  const QString address = vendorBaseUrl->text().trimmed();
  if (!address.isEmpty() && !isAddress(address)) {
    showMessage(QStringLiteral("廠商服務位址必須以 http:// 或 https:// 開頭。"), this);
    vendorBaseUrl->setFocus();
    return;
  }
  // Copying saved keeps the fields this window does not edit, such as the project, the account and
  // the unavailable markers.
  SystemSettings settings = saved;
  settings.serviceAccountKey = serviceAccountKey;
  settings.keyFile = toAnsi(keyFile->text());
  settings.gcmServerKey = toAnsi(gcmServerKey->text());
  settings.vendorBaseUrl = toAnsi(address);
  settings.vendorPassword = toAnsi(vendorPassword->text());
  try {
    // If the store fails, the window stays open with its edits and reports the error; the modal
    // result is set only after a successful save.
    saveSystemSettings(settings, secrets);
  } catch (const SecretStoreError& error) {
    showMessage(QStringLiteral("設定沒有儲存。%1").arg(QString::fromStdString(error.what())), this);
    return;
  }
  setModalResult(mrOk);
}

// Closes without writing anything; edits, a chosen key and a removed key are all dropped.
void TSystemSetupForm::exitActionExecute() { setModalResult(mrCancel); }
