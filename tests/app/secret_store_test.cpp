// The secret store: a real Secret Service (gnome-keyring-daemon on a private
// session bus), and the file of the user's configuration folder that takes
// its place where none answers.
#include "app/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>

#include "tests/app/private_secret_service.h"
#include "tests/support/temp_dir.h"

namespace {

// Sets an environment variable (null: unsets it) while the object lives.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name(name) {
    if (const char* old = getenv(name)) previous = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentVariable() {
    if (previous) {
      setenv(name, previous->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name;
  std::optional<std::string> previous;
};

mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const std::string keyText =
    "{\"type\": \"service_account\", \"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBg\\n"
    "-----END PRIVATE KEY-----\\n\", \"client_email\": \"電郵@example.test\"}\n";
const std::string databaseA = "/srv/torvik/a/Torvik.rvd";
const std::string databaseB = "/srv/torvik/b/Torvik.rvd";

// What every store must do, for a store that a new run of the program would
// open again with make: each database's secrets apart, values byte for byte,
// replaced and erased, and kept for the next run.
void roundTrip(const std::function<std::unique_ptr<SecretStore>()>& make) {
  std::unique_ptr<SecretStore> store = make();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->read(databaseA, "serviceAccountKey"), std::nullopt);
  store->write(databaseA, "serviceAccountKey", keyText);
  store->write(databaseA, "vendorPassword", "first-pw");
  store->write(databaseA, "vendorPassword", "密碼-2");
  store->write(databaseB, "vendorPassword", "other-pw");
  store->erase(databaseB, "serviceAccountKey");  // nothing there: nothing happens

  store = make();
  EXPECT_EQ(store->read(databaseA, "serviceAccountKey"), keyText);
  EXPECT_EQ(store->read(databaseA, "vendorPassword"), "密碼-2");
  EXPECT_EQ(store->read(databaseB, "vendorPassword"), "other-pw");
  EXPECT_EQ(store->read(databaseB, "serviceAccountKey"), std::nullopt);
  EXPECT_EQ(store->read(databaseA, "gcmServerKey"), std::nullopt);

  store->erase(databaseA, "vendorPassword");
  EXPECT_EQ(store->read(databaseA, "vendorPassword"), std::nullopt);
  EXPECT_EQ(store->read(databaseB, "vendorPassword"), "other-pw");
  EXPECT_EQ(store->read(databaseA, "serviceAccountKey"), keyText);
}

TEST(SecretServiceTest, SecretsRoundTripThroughARealSecretService) {
  TempDir dir;
  PrivateSecretService service(dir.path());
  roundTrip(secretServiceStore);
  EXPECT_EQ(openSecretStore()->location(), "桌面的密碼鑰匙圈（Secret Service）");
}

// A keyring or a bus that goes away while the program runs fails what is
// asked of the store, with a message, and the program lives on.
TEST(SecretServiceTest, ServiceThatWentAwayFailsWithAMessage) {
  TempDir dir;
  PrivateSecretService service(dir.path());
  std::unique_ptr<SecretStore> store = secretServiceStore();
  ASSERT_NE(store, nullptr);
  store->write(databaseA, "vendorPassword", "pw");
  service.stopKeyring();
  try {
    store->write(databaseA, "vendorPassword", "pw-2");
    ADD_FAILURE() << "a write without a keyring succeeded";
  } catch (const SecretStoreError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("無法在桌面的密碼鑰匙圈（Secret Service）存入機密資料：")) << error.what();
  }
  service.stopBus();
  EXPECT_THROW(store->read(databaseA, "vendorPassword"), SecretStoreError);
}

// Where no Secret Service answers, the store is the file of the user's
// configuration folder.
TEST(SecretFileTest, FileServesWhereNoSecretServiceAnswers) {
  TempDir dir;
  EnvironmentVariable config("XDG_CONFIG_HOME", dir.file("config").c_str());
  EnvironmentVariable runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string file = dir.file("config/torvik/secrets.json");
  ASSERT_EQ(defaultSecretFile(), file);
  {
    PrivateSessionBus busWithoutService(dir.path());
    const char* buses[][2] = {{"no session bus", nullptr},
                              {"no bus where the address points", "unix:path=/nonexistent/bus"},
                              {"a bus without a Secret Service", busWithoutService.address().c_str()}};
    for (const auto& [what, address] : buses) {
      SCOPED_TRACE(what);
      EnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", address);
      EXPECT_EQ(secretServiceStore(), nullptr);
      EXPECT_EQ(openSecretStore()->location(), "檔案 " + file + "（只有這個帳戶可以讀寫）");
    }
  }
  // Made for the owner alone whatever the umask, the folders above it too.
  mode_t previous = umask(0);
  roundTrip([&] { return secretFileStore(file); });
  umask(previous);
  EXPECT_EQ(permissionsOf(file), 0600u);
  EXPECT_EQ(permissionsOf(dir.file("config/torvik")), 0700u);
  EXPECT_EQ(permissionsOf(dir.file("config")), 0700u);

  // A file or folder that was opened to others is narrowed again.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir.file("config/torvik").c_str(), 0755), 0);
  std::unique_ptr<SecretStore> store = secretFileStore(file);
  EXPECT_EQ(store->read(databaseA, "serviceAccountKey"), keyText);
  EXPECT_EQ(permissionsOf(file), 0600u);
  store->write(databaseB, "gcmServerKey", "server-key");
  EXPECT_EQ(permissionsOf(dir.file("config/torvik")), 0700u);
}

TEST(SecretFileTest, UnusableFileFailsWithAMessageAndChangesNothing) {
  TempDir dir;
  const std::string file = dir.file("torvik/secrets.json");
  std::unique_ptr<SecretStore> store = secretFileStore(file);
  store->write(databaseA, "vendorPassword", "kept");
  struct Case {
    const char* what;
    std::string contents;
    const char* message;
  };
  const Case cases[] = {
      {"not JSON", "vendorPassword=kept\n", " 的內容不是 Torvik 的機密資料。"},
      {"a JSON array", "[]", " 的內容不是 Torvik 的機密資料。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::trunc) << c.contents;
    for (auto attempt : std::initializer_list<std::function<void()>>{
             [&] { store->read(databaseA, "vendorPassword"); },
             [&] { store->write(databaseA, "vendorPassword", "new"); }}) {
      try {
        attempt();
        ADD_FAILURE() << "a damaged file was used";
      } catch (const SecretStoreError& error) {
        EXPECT_EQ(error.what(), file + c.message);
      }
    }
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.contents);
  }
  // A folder that cannot be made.
  std::ofstream(dir.file("plain")) << "a file";
  try {
    secretFileStore(dir.file("plain/torvik/secrets.json"))->write(databaseA, "vendorPassword", "pw");
    ADD_FAILURE() << "a store without a folder was written";
  } catch (const SecretStoreError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("無法建立資料夾 " + dir.file("plain/torvik"))) << error.what();
  }
}

}  // namespace
