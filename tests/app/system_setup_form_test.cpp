// The settings window over a real database and a secret store in a file of
// the test: what it shows, what it refuses, and what it saves.
#include "app/system_setup_form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/program.h"
#include "app/secret_store.h"
#include "tests/app/dialog_answerer.h"
#include "tests/app/refusing_store.h"
#include "tests/app/window_driver.h"
#include "tests/net/fcm_test_service.h"
#include "tests/support/temp_dir.h"

namespace {

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every text the window shows: boxes as they display, labels, buttons.
QStringList shownTexts(const QWidget& window) {
  QStringList texts;
  for (const QLineEdit* box : window.findChildren<QLineEdit*>()) texts << box->displayText();
  for (const QLabel* label : window.findChildren<QLabel*>()) texts << label->text();
  return texts;
}

class SystemSetupFormTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { folder = new TempDir; }
  static void TearDownTestSuite() { delete folder; }

  void SetUp() override { ASSERT_TRUE(theDatabase().open(databaseName.c_str())); }
  void TearDown() override {
    theDatabase().close();
    std::error_code ignored;
    for (const char* suffix : {".dm", ".in"}) std::filesystem::remove("/dev/shm/" + databaseName + suffix, ignored);
  }

  static TempDir* folder;
  std::string databaseName = uniqueName("setup");
  std::unique_ptr<SecretStore> secrets = secretFileStore(folder->file(databaseName + "/store.json"));
  DialogAnswerer answerer;
};

TempDir* SystemSetupFormTest::folder = nullptr;

TEST_F(SystemSetupFormTest, CaptionsAndEmptyBoxesWhenNothingIsSaved) {
  TSystemSetupForm form(nullptr, *secrets);
  EXPECT_EQ(form.windowTitle(), "系統設定");
  EXPECT_EQ(form.saveButton->text(), "儲存 F4");
  EXPECT_EQ(form.exitButton->text(), "取消 Esc");
  EXPECT_EQ(form.saveAction->shortcut(), QKeySequence(Qt::Key_F4));
  EXPECT_EQ(form.exitAction->shortcut(), QKeySequence(Qt::Key_Escape));
  EXPECT_TRUE(form.keyFile->isReadOnly());
  EXPECT_EQ(form.gcmServerKey->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form.vendorPassword->echoMode(), QLineEdit::Password);
  for (QLineEdit* box : {form.keyFile, form.gcmServerKey, form.vendorBaseUrl, form.vendorPassword})
    EXPECT_EQ(box->text(), "") << box->objectName().toStdString();
  EXPECT_FALSE(form.removeKeyButton->isEnabled());
  EXPECT_TRUE(form.clientEmail->text().contains("舊版 GCM")) << form.clientEmail->text().toStdString();
  EXPECT_TRUE(form.vendorBaseUrl->placeholderText().startsWith("http://"));
  EXPECT_EQ(form.secretsLocation->text().toStdString(), "金鑰與密碼保存在：" + secrets->location());
  EXPECT_TRUE(form.secretsUnavailable->isHidden());
}

TEST_F(SystemSetupFormTest, SavedSettingsComeBackAndSecretsAreNeverShown) {
  FcmTestService service(folder->path());
  const std::string keyPath = folder->file("service-account.json");
  writeFile(keyPath, service.keyFileText());
  const std::string secret = "AIzaSy-secret-legacy-server-key-0123456";
  {
    TSystemSetupForm form(nullptr, *secrets);
    onNextModal([&](QWidget* window) {
      EXPECT_EQ(window, &form);
      chooseInNextFileDialog(QString::fromStdString(keyPath));
      QTest::mouseClick(form.keyFileButton, Qt::LeftButton);
      EXPECT_EQ(form.keyFile->text().toStdString(), keyPath);
      EXPECT_EQ(form.projectId->text(), FcmTestService::projectId);
      EXPECT_EQ(form.clientEmail->text(), FcmTestService::clientEmail);
      form.gcmServerKey->setFocus();
      QTest::keyClicks(form.gcmServerKey, QString::fromStdString(secret));
      form.vendorBaseUrl->setText("http://vendor.test:800/");
      form.vendorPassword->setText("pass-word-9");
      form.activateWindow();  // again, after the file dialog
      activate(&form);
      pressKey(Qt::Key_F4);
    });
    EXPECT_EQ(form.exec(), mrOk);
  }
  EXPECT_TRUE(answerer.messages.isEmpty()) << answerer.messages.join('\n').toStdString();
  EXPECT_TRUE(answerer.errors.isEmpty()) << answerer.errors.join('\n').toStdString();
  SystemSettings saved = loadSystemSettings(*secrets);
  EXPECT_EQ(saved.serviceAccountKey, service.keyFileText());
  EXPECT_EQ(saved.keyFile, keyPath);
  EXPECT_EQ(saved.gcmServerKey, secret);
  EXPECT_EQ(saved.vendorBaseUrl, "http://vendor.test:800/");
  EXPECT_EQ(saved.vendorPassword, "pass-word-9");

  // Committed: a restart of the program finds them.
  theDatabase().close();
  ASSERT_TRUE(theDatabase().open(databaseName.c_str()));
  TSystemSetupForm again(nullptr, *secrets);
  EXPECT_EQ(again.keyFile->text().toStdString(), keyPath);
  EXPECT_EQ(again.projectId->text(), FcmTestService::projectId);
  EXPECT_EQ(again.gcmServerKey->text().toStdString(), secret);
  EXPECT_TRUE(again.removeKeyButton->isEnabled());
  for (const QString& text : shownTexts(again)) {
    EXPECT_FALSE(text.contains("secret")) << text.toStdString();
    EXPECT_FALSE(text.contains("pass-word")) << text.toStdString();
    EXPECT_FALSE(text.contains("PRIVATE KEY")) << text.toStdString();
  }

  // Removing the key and cancelling keeps what was saved; removing and saving drops it.
  QTest::mouseClick(again.removeKeyButton, Qt::LeftButton);
  EXPECT_EQ(again.keyFile->text(), "");
  again.exitAction->trigger();
  EXPECT_EQ(loadSystemSettings(*secrets).serviceAccountKey, service.keyFileText());
  QTest::mouseClick(again.removeKeyButton, Qt::LeftButton);
  again.saveAction->trigger();
  saved = loadSystemSettings(*secrets);
  EXPECT_EQ(saved.serviceAccountKey, "");
  EXPECT_EQ(saved.keyFile, "");
  EXPECT_EQ(saved.projectId, "");
  EXPECT_EQ(saved.gcmServerKey, secret);
}

// With a key, its remove button is a stop of its own; without one it is disabled and skipped.
TEST_F(SystemSetupFormTest, TabAndShiftTabGoThroughEveryControl) {
  FcmTestService service(folder->path());
  saveSystemSettings({service.keyFileText(), "key.json", "", "", ""}, *secrets);
  TSystemSetupForm form(nullptr, *secrets);
  form.show();
  activate(&form);
  expectTabOrder(&form, {form.keyFile, form.keyFileButton, form.removeKeyButton, form.gcmServerKey, form.vendorBaseUrl,
                         form.vendorPassword, form.saveButton, form.exitButton});
  QTest::mouseClick(form.removeKeyButton, Qt::LeftButton);
  expectTabOrder(&form, {form.keyFile, form.keyFileButton, form.gcmServerKey, form.vendorBaseUrl,
                         form.vendorPassword, form.saveButton, form.exitButton});
}

// Each box by its own label, not by the group it stands in.
TEST_F(SystemSetupFormTest, EveryControlHasAnAccessibleNameOfItsOwn) {
  TSystemSetupForm form(nullptr, *secrets);
  expectAccessibleNames(&form);
}

// A saved key that the store no longer gives is told of, shown by what the
// database keeps of it, and stays saved through a save that does not replace
// it.
TEST_F(SystemSetupFormTest, SavedKeyOutOfTheStoresReachIsToldOfAndKept) {
  FcmTestService service(folder->path());
  saveSystemSettings({service.keyFileText(), "key.json", "", "", "pw-1"}, *secrets);
  secrets->erase(theDatabase().filePath(), "serviceAccountKey");
  TSystemSetupForm form(nullptr, *secrets);
  EXPECT_FALSE(form.secretsUnavailable->isHidden());
  EXPECT_EQ(form.secretsUnavailable->text().toStdString(),
            "已設定的服務帳戶金鑰不在" + secrets->location() + "中，請在「系統設定 F9」重新設定。");
  EXPECT_EQ(form.projectId->text(), FcmTestService::projectId);
  EXPECT_EQ(form.clientEmail->text(), FcmTestService::clientEmail);
  EXPECT_TRUE(form.removeKeyButton->isEnabled());
  EXPECT_EQ(form.vendorPassword->text(), "pw-1");
  form.saveAction->trigger();
  EXPECT_EQ(loadSystemSettings(*secrets).unavailable, std::set<std::string>{"serviceAccountKey"});
}

// A save that the store refuses keeps the window open and says why.
TEST_F(SystemSetupFormTest, SaveThatTheStoreRefusesIsToldOfAndTheWindowStays) {
  RefusingStore refusing(*secrets, 1);
  TSystemSetupForm form(nullptr, refusing);
  form.vendorPassword->setText("new-pw");
  bool closed = false;
  QObject::connect(&form, &QDialog::finished, [&] { closed = true; });
  form.saveAction->trigger();
  EXPECT_EQ(answerer.messages, QStringList{QString::fromStdString(
                                   "設定沒有儲存。無法在" + secrets->location() + "存入機密資料：refused")});
  EXPECT_FALSE(closed);
  EXPECT_EQ(loadSystemSettings(*secrets).vendorPassword, "");
}

TEST_F(SystemSetupFormTest, FilesThatAreNoServiceAccountKeyAreRefusedWithAMessage) {
  FcmTestService service(folder->path());
  const std::string goodPath = folder->file("good.json");
  writeFile(goodPath, service.keyFileText());
  TSystemSetupForm form(nullptr, *secrets);
  form.loadKeyFile(QString::fromStdString(goodPath));
  ASSERT_EQ(form.projectId->text(), FcmTestService::projectId);

  const std::pair<std::string, const char*> files[] = {
      {"{\"type\":\"authorized_user\"}", "\"type\" 不是 \"service_account\""},
      {"-----BEGIN PRIVATE KEY-----\n", "不是 JSON 物件"},
      {std::string(2 << 20, ' '), "檔案太大"},
  };
  for (const auto& [text, reason] : files) {
    SCOPED_TRACE(reason);
    writeFile(folder->file("bad.json"), text);
    answerer.messages.clear();
    form.loadKeyFile(QString::fromStdString(folder->file("bad.json")));
    ASSERT_EQ(answerer.messages.size(), 1);
    EXPECT_TRUE(answerer.messages[0].startsWith("這個檔案不是服務帳戶金鑰")) << answerer.messages[0].toStdString();
    EXPECT_TRUE(answerer.messages[0].contains(QString::fromUtf8(reason))) << answerer.messages[0].toStdString();
    // The key that was there stays.
    EXPECT_EQ(form.keyFile->text().toStdString(), goodPath);
    EXPECT_EQ(form.projectId->text(), FcmTestService::projectId);
  }
  answerer.messages.clear();
  form.loadKeyFile(QString::fromStdString(folder->file("missing.json")));
  ASSERT_EQ(answerer.messages.size(), 1);
  EXPECT_TRUE(answerer.messages[0].startsWith("無法讀取金鑰檔")) << answerer.messages[0].toStdString();

  // A vendor address that is no address is not saved.
  form.vendorBaseUrl->setText("vendor.test:800");
  answerer.messages.clear();
  form.saveAction->trigger();
  EXPECT_EQ(answerer.messages, QStringList{"廠商服務位址必須以 http:// 或 https:// 開頭。"});
  EXPECT_EQ(loadSystemSettings(*secrets).serviceAccountKey, "");
}

}  // namespace
