// The saved settings over a real database file and a real secret store: the
// secrets go to the store and not a byte of them into the file, each
// database has its own, and a file of an older build that holds them in its
// record has them moved at its first open, or keeps them all when the move
// fails half way.
#include "app/system_settings.h"

#include "app/tables/tables.h"
#include "engine/query/cursor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "app/program.h"
#include "app/secret_store.h"
#include "net/service_account.h"
#include "tests/app/older_tables.h"
#include "tests/app/private_secret_service.h"
#include "tests/app/refusing_store.h"
#include "tests/net/fcm_test_service.h"
#include "tests/support/shared_objects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_helpers.h"

namespace {

const std::string kServerKey = "AIzaSy-server-key-kept-out-0123456789ab";
const std::string kPassword = "vendor-密碼-7";  // as typed, in UTF-8 (the code page of the tests)

// The SystemSetup record as it is stored.
struct StoredSetup {
  std::string serviceAccountKey, keyFile, gcmServerKey, vendorBaseUrl, vendorPassword, projectId, clientEmail;
  bool keySet, serverKeySet, passwordSet;
  bool operator==(const StoredSetup&) const = default;
};

std::vector<StoredSetup> storedSetups() {
  std::vector<StoredSetup> records;
  dbCursor<SystemSetup> cursor;
  if (cursor.select() > 0) {
    do {
      records.push_back({cursor->serviceAccountKey, cursor->keyFile, cursor->gcmServerKey, cursor->vendorBaseUrl,
                         cursor->vendorPassword, cursor->projectId, cursor->clientEmail, cursor->serviceAccountKeySet,
                         cursor->gcmServerKeySet, cursor->vendorPasswordSet});
    } while (cursor.next());
  }
  theDatabase().commit();
  return records;
}

class SystemSettingsTest : public testing::Test {
 protected:
  void SetUp() override { service = std::make_unique<FcmTestService>(dir.path()); }
  void TearDown() override {
    if (theDatabase().isOpen()) theDatabase().close();
    removeSharedObjects(name);
  }

  void open() { ASSERT_TRUE(theDatabase().open(name.c_str())); }
  void close() { theDatabase().close(); }
  std::string file() const { return dir.file(name + ".rvd"); }
  const std::string& keyText() const { return service->keyFileText(); }

  // Every piece of the secrets that must not be found in the database file:
  // the password, the server key, and each line of the private key.
  std::vector<std::string> secretPieces() const {
    std::vector<std::string> pieces{kPassword, kServerKey};
    std::istringstream pem(parseServiceAccount(keyText()).privateKey);
    for (std::string line; std::getline(pem, line);) {
      if (!line.starts_with("-----")) pieces.push_back(line);
    }
    return pieces;
  }

  TempDir dir;
  std::string name = uniqueName("settings");
  std::unique_ptr<FcmTestService> service;
  std::unique_ptr<SecretStore> files = secretFileStore(dir.file("config/torvik/secrets.json"));
};

// Saved through the desktop's Secret Service and through the file that takes
// its place: the store holds the secrets, under the database file's path; the
// file holds what is no secret, and not one line of the key.
TEST_F(SystemSettingsTest, SecretsGoToTheStoreAndNoByteOfThemIntoTheDatabaseFile) {
  PrivateSecretService keyring(dir.file(""));
  std::unique_ptr<SecretStore> desktop = secretServiceStore();
  ASSERT_NE(desktop, nullptr);
  for (SecretStore* store : {desktop.get(), files.get()}) {
    SCOPED_TRACE(store->location());
    std::filesystem::remove(file());
    open();
    saveSystemSettings({keyText(), "/keys/service-account.json", kServerKey, "http://vendor.test:800/", kPassword},
                       *store);
    close();
    std::string bytes = readFile(file());
    ASSERT_GT(bytes.size(), 0u);
    for (const std::string& piece : secretPieces()) EXPECT_EQ(bytes.find(piece), std::string::npos) << piece;

    EXPECT_EQ(store->read(file(), "serviceAccountKey"), keyText());
    EXPECT_EQ(store->read(file(), "vendorPassword"), kPassword);
    open();
    EXPECT_EQ(storedSetups(), (std::vector<StoredSetup>{{"", "/keys/service-account.json", "", "http://vendor.test:800/",
                                                         "", FcmTestService::projectId, FcmTestService::clientEmail,
                                                         true, true, true}}));
    SystemSettings loaded = loadSystemSettings(*store);
    EXPECT_EQ(loaded.serviceAccountKey, keyText());
    EXPECT_EQ(loaded.gcmServerKey, kServerKey);
    EXPECT_EQ(loaded.vendorPassword, kPassword);
    EXPECT_EQ(loaded.unavailableNotice, "");
    // Emptied boxes take the secrets out of the store.
    saveSystemSettings({"", "", "", "", ""}, *store);
    EXPECT_EQ(store->read(file(), "serviceAccountKey"), std::nullopt);
    EXPECT_EQ(store->read(file(), "vendorPassword"), std::nullopt);
    close();
  }
}

// Two databases of one store each have their own secrets.
TEST_F(SystemSettingsTest, EachDatabaseHasItsOwnSecrets) {
  TempDir other;  // the current folder while it lives
  const std::pair<std::string, std::string> databases[] = {{dir.path(), "first-pw"}, {other.path(), "second-pw"}};
  for (const auto& [folder, password] : databases) {
    std::filesystem::current_path(folder);
    open();
    saveSystemSettings({"", "", "", "", password}, *files);
    close();
  }
  for (const auto& [folder, password] : databases) {
    std::filesystem::current_path(folder);
    open();
    EXPECT_EQ(loadSystemSettings(*files).vendorPassword, password);
    close();
  }
  EXPECT_EQ(files->read(other.file(name + ".rvd"), "vendorPassword"), "second-pw");
}

// A secret that the store does not give is told of, and a save that is
// given no new value for it leaves it set.
TEST_F(SystemSettingsTest, SecretOutOfTheStoresReachIsToldOfAndKept) {
  open();
  saveSystemSettings({keyText(), "key.json", "", "", kPassword}, *files);
  files->erase(file(), "vendorPassword");
  SystemSettings loaded = loadSystemSettings(*files);
  EXPECT_EQ(loaded.vendorPassword, "");
  EXPECT_EQ(loaded.serviceAccountKey, keyText());
  EXPECT_EQ(loaded.unavailable, std::set<std::string>{"vendorPassword"});
  EXPECT_EQ(loaded.unavailableNotice, "已設定的廠商服務密碼不在" + files->location() + "中，請在「系統設定 F9」重新設定。");
  loaded.vendorBaseUrl = "http://vendor.test/";
  saveSystemSettings(loaded, *files);
  EXPECT_TRUE(storedSetups()[0].passwordSet);
  EXPECT_EQ(loadSystemSettings(*files).unavailable, std::set<std::string>{"vendorPassword"});

  // A store that cannot be read at all is told of with its reason.
  std::filesystem::remove(dir.file("config/torvik/secrets.json"));
  std::filesystem::create_directory(dir.file("config/torvik/secrets.json"));
  loaded = loadSystemSettings(*files);
  EXPECT_EQ(loaded.unavailable, (std::set<std::string>{"serviceAccountKey", "vendorPassword"}));
  EXPECT_TRUE(loaded.unavailableNotice.starts_with("無法取得已設定的服務帳戶金鑰、廠商服務密碼。無法讀取 "))
      << loaded.unavailableNotice;
  close();
}

// A save that the store refuses half way changes neither the store nor the
// record.
TEST_F(SystemSettingsTest, SaveThatTheStoreRefusesChangesNothing) {
  open();
  saveSystemSettings({keyText(), "key.json", "", "http://old.test/", "old-pw"}, *files);
  std::vector<StoredSetup> before = storedSetups();
  RefusingStore refusing(*files, 2);
  EXPECT_THROW(saveSystemSettings({"", "", kServerKey, "http://new.test/", "new-pw"}, refusing), SecretStoreError);
  EXPECT_EQ(storedSetups(), before);
  SystemSettings loaded = loadSystemSettings(*files);
  EXPECT_EQ(loaded.serviceAccountKey, keyText());
  EXPECT_EQ(loaded.gcmServerKey, "");
  EXPECT_EQ(loaded.vendorPassword, "old-pw");
  EXPECT_EQ(files->read(file(), "gcmServerKey"), std::nullopt);
  close();
}

class OlderFileTest : public SystemSettingsTest {
 protected:
  // A file that an older build wrote, its record holding every secret.
  void writeOlderFile() {
    OlderSettingsTable older;
    open();
    older.insert({keyText().c_str(), "/keys/sa.json", kServerKey.c_str(), "http://vendor.test/", kPassword.c_str()});
    theDatabase().commit();
    close();
  }

  StoredSetup olderRecord() const {
    return {keyText(), "/keys/sa.json", kServerKey, "http://vendor.test/", kPassword, "", "", false, false, false};
  }
};

TEST_F(OlderFileTest, SecretsMoveToTheStoreAtTheFirstOpenInOneTransaction) {
  writeOlderFile();
  ASSERT_EQ(chmod(file().c_str(), 0644), 0);  // as an older build made it
  open();
  EXPECT_EQ(storedSetups(), std::vector<StoredSetup>{olderRecord()});
  SystemSettings before = loadSystemSettings(*files);  // still from the record
  EXPECT_EQ(before.vendorPassword, kPassword);

  SecretMove move = moveSecretsToStore(*files);
  EXPECT_EQ(move.outcome, SecretMove::moved);
  EXPECT_EQ(move.notice, "服務帳戶金鑰、舊版 GCM 伺服器金鑰、廠商服務密碼已從資料庫檔案移到" + files->location() +
                             "。其他帳戶已不能再讀取資料庫檔案。");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(storedSetups(), (std::vector<StoredSetup>{{"", "/keys/sa.json", "", "http://vendor.test/", "",
                                                       FcmTestService::projectId, FcmTestService::clientEmail, true,
                                                       true, true}}));
  EXPECT_EQ(files->read(file(), "serviceAccountKey"), keyText());
  EXPECT_EQ(files->read(file(), "gcmServerKey"), kServerKey);
  EXPECT_EQ(files->read(file(), "vendorPassword"), kPassword);
  SystemSettings after = loadSystemSettings(*files);
  EXPECT_EQ(after.serviceAccountKey, keyText());
  EXPECT_EQ(after.gcmServerKey, kServerKey);
  EXPECT_EQ(after.vendorPassword, kPassword);
  EXPECT_EQ(moveSecretsToStore(*files).outcome, SecretMove::nothingToMove);
  close();
  // Nor does any earlier copy of the record keep a secret in free space.
  std::string bytes = readFile(file());
  for (const std::string& piece : secretPieces()) EXPECT_EQ(bytes.find(piece), std::string::npos) << piece;
}

// Whichever write the store refuses, the record keeps every secret, the
// store is as it was, the user is told, and the next start moves them.
TEST_F(OlderFileTest, MoveThatFailsHalfWayLosesNothing) {
  writeOlderFile();
  for (int refused : {1, 2, 3}) {
    SCOPED_TRACE(refused);
    open();
    RefusingStore refusing(*files, refused);
    SecretMove move = moveSecretsToStore(refusing);
    EXPECT_EQ(move.outcome, SecretMove::failed);
    EXPECT_EQ(move.notice, "無法把資料庫檔案中的服務帳戶金鑰、舊版 GCM 伺服器金鑰、廠商服務密碼移到" + files->location() +
                               "：無法在" + files->location() +
                               "存入機密資料：refused\n它們仍保存在資料庫檔案中，下次啟動時會再試一次。");
    EXPECT_EQ(storedSetups(), std::vector<StoredSetup>{olderRecord()});
    for (const char* secret : {"serviceAccountKey", "gcmServerKey", "vendorPassword"}) {
      EXPECT_EQ(files->read(file(), secret), std::nullopt) << secret;
    }
    SystemSettings settings = loadSystemSettings(refusing);
    EXPECT_EQ(settings.serviceAccountKey, keyText());
    EXPECT_EQ(settings.vendorPassword, kPassword);
    close();
  }
  open();
  EXPECT_EQ(moveSecretsToStore(*files).outcome, SecretMove::moved);
  EXPECT_EQ(loadSystemSettings(*files).vendorPassword, kPassword);
  close();
}

// The record that this build writes still reads in an older build, whose
// table drops the new fields: the secrets are empty there, and the older
// program takes its built-in values.
TEST_F(OlderFileTest, FileOfThisBuildOpensInAnOlderBuild) {
  open();
  saveSystemSettings({keyText(), "/keys/sa.json", kServerKey, "http://vendor.test/", kPassword}, *files);
  close();
  OlderSettingsTable older;
  theDatabase().allowColumnRemoval = true;  // as every build of the program sets it
  open();
  EXPECT_EQ(older.firstRecord(), (std::vector<std::string>{"", "/keys/sa.json", "", "http://vendor.test/", ""}));
  theDatabase().commit();
  close();
}

}  // namespace
