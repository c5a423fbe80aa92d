/*
 * Keeps named secrets per database in one of two stores behind SecretStore. openSecretStore uses
 * the desktop Secret Service through libsecret when a session bus looks reachable and opens, and
 * otherwise a JSON file under the user's config folder. The file holds an object of database
 * objects mapping names to strings; each read loads it whole, and each change locks the folder,
 * writes a temporary file and renames it over the old one. Both stores report failures as
 * SecretStoreError.
 */
#include "app/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

// ---- The Secret Service

// Secrets are found by the database's path and their name.
const SecretSchema* torvikSchema() {
  // Built once on first use; its two string attributes are what every lookup, store and clear
  // matches on.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.ardon.Torvik.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"database", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owns a GError, a SecretValue or an attribute table for one call.
struct GErrorHolder {
  GError* error = nullptr;
  // Freed on every exit, including the throw from check.
  ~GErrorHolder() { g_clear_error(&error); }
};
struct AttributesHolder {
  GHashTable* table;
  ~AttributesHolder() { g_hash_table_unref(table); }
};
struct ValueHolder {
  SecretValue* value;
  ~ValueHolder() {
    // A lookup that finds nothing leaves the value null, so null is allowed.
    if (value) secret_value_unref(value);
  }
};

// True when DBUS_SESSION_BUS_ADDRESS is set, or when XDG_RUNTIME_DIR holds a socket named bus;
// otherwise no Secret Service connection is tried.
bool sessionBusKnown() {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  return runtime != nullptr && *runtime != '\0' && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

class SecretServiceStore : public SecretStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service(service) {}
  // The store owns the service reference it is given, so copying is deleted to keep the unref to
  // one.
  ~SecretServiceStore() override { g_object_unref(service); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::optional<std::string> read(const std::string& database, const std::string& name) override {
    AttributesHolder attributes{attributesOf(database, name)};
    GErrorHolder failure;
    ValueHolder found{secret_service_lookup_sync(service, torvikSchema(), attributes.table, nullptr, &failure.error)};
    check(failure, "讀取");
    // No match and no error means nothing is stored under these attributes.
    if (found.value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(found.value, &length);
    // The value is copied with its length, so embedded zero bytes are kept.
    return std::string(bytes, length);
  }

  void write(const std::string& database, const std::string& name, const std::string& value) override {
    AttributesHolder attributes{attributesOf(database, name)};
    ValueHolder secret{secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain")};
    std::string label = "Torvik " + name + " (" + database + ")";
    GErrorHolder failure;
    // Stored in the default collection; storing again under the same attributes updates the
    // existing item.
    secret_service_store_sync(service, torvikSchema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                              secret.value, nullptr, &failure.error);
    check(failure, "存入");
  }

  void erase(const std::string& database, const std::string& name) override {
    AttributesHolder attributes{attributesOf(database, name)};
    GErrorHolder failure;
    secret_service_clear_sync(service, torvikSchema(), attributes.table, nullptr, &failure.error);
    check(failure, "刪除");
  }

  std::string location() const override { return "桌面的密碼鑰匙圈（Secret Service）"; }

 private:
  static GHashTable* attributesOf(const std::string& database, const std::string& name) {
    return secret_attributes_build(torvikSchema(), "database", database.c_str(), "name", name.c_str(), nullptr);
  }

  void check(const GErrorHolder& failure, const char* action) const {
    if (failure.error != nullptr) {
      throw SecretStoreError("無法在" + location() + action + "機密資料：" + failure.error->message);
    }
  }

  SecretService* service;
};

// ---- The file

std::string systemText(int error) { return strerror(error); }

// The folder path, made for its owner alone where it is missing (so are the
// folders above it that are missing), narrowed to its owner where it was
// not. A folder of another account is refused.
void makePrivateFolder(const std::string& path) {
  // Each ancestor is created in turn, starting after the leading slash: for "/a/b/c" this tries
  // "/a" and "/a/b", ignoring failures, before "/a/b/c" itself.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);  // a parent that exists stays as it is
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SecretStoreError("無法建立資料夾 " + path + "：" + systemText(errno));
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link in place of the folder fails the directory
  // test and is refused.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    throw SecretStoreError("資料夾 " + path + " 不是這個帳戶的資料夾。");
  }
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    throw SecretStoreError("無法限制資料夾 " + path + " 的權限：" + systemText(errno));
  }
}

class SecretFileStore : public SecretStore {
 public:
  explicit SecretFileStore(std::string path) : path(std::move(path)) {}

  // A missing database, a missing name or an entry of another JSON type all read as absent.
  std::optional<std::string> read(const std::string& database, const std::string& name) override {
    nlohmann::json all = load();
    auto filed = all.find(database);
    if (filed == all.end() || !filed->is_object()) return std::nullopt;
    auto value = filed->find(name);
    if (value == filed->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }

  void write(const std::string& database, const std::string& name, const std::string& value) override {
    // operator[] creates the database object when missing; if that entry is another JSON type the
    // library throws, and change reports it as a SecretStoreError.
    change([&](nlohmann::json& all) { all[database][name] = value; });
  }

  void erase(const std::string& database, const std::string& name) override {
    change([&](nlohmann::json& all) {
      auto filed = all.find(database);
      if (filed == all.end()) return;
      filed->erase(name);
      // A database left with no names is removed.
      if (filed->empty()) all.erase(filed);
    });
  }

  std::string location() const override { return "檔案 " + path + "（只有這個帳戶可以讀寫）"; }

 private:
  std::string folder() const { return path.substr(0, path.rfind('/')); }

  // The whole file; an empty object when there is none yet.
  nlohmann::json load() const {
    // O_NOFOLLOW makes a symbolic link at the path fail to open, which throws below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return nlohmann::json::object();
    if (fd < 0) throw SecretStoreError("無法讀取 " + path + "：" + systemText(errno));
    std::string text;
    struct stat st;
    int rc = fstat(fd, &st) == 0 ? 0 : errno;
    if (rc == 0 && st.st_uid != geteuid()) {
      ::close(fd);
      throw SecretStoreError(path + " 不是這個帳戶的檔案。");
    }
    // A file that was opened to others is narrowed to its owner again.
    if (rc == 0 && (st.st_mode & 0077) != 0 && fchmod(fd, 0600) != 0) rc = errno;
    char buffer[4096];
    // Reads to end of file, retrying on EINTR and stopping at the first other error.
    for (ssize_t n; rc == 0 && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (errno != EINTR) {
        rc = errno;
      }
    }
    ::close(fd);
    if (rc != 0) throw SecretStoreError("無法讀取 " + path + "：" + systemText(rc));
    // Parsing without exceptions yields a discarded value for malformed text, an empty file
    // included, which the object test rejects.
    nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
    if (!all.is_object()) throw SecretStoreError(path + " 的內容不是 Torvik 的機密資料。");
    return all;
  }

  // Reads the file, lets edit change it and writes it anew, under a lock of
  // the folder, so that two copies of the program never lose each other's
  // change. The new file replaces the old one whole, so a failure on the way
  // leaves the old one.
  template <class Edit>
  void change(Edit edit) {
    const std::string dir = folder();
    makePrivateFolder(dir);
    // The exclusive flock is taken on the folder, not the file, so it holds across the rename that
    // swaps the file; closing the descriptor releases it on every path.
    int lock = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
      int rc = errno;
      if (lock >= 0) ::close(lock);
      throw SecretStoreError("無法鎖定資料夾 " + dir + "：" + systemText(rc));
    }
    try {
      nlohmann::json all = load();
      edit(all);
      // dump throws on text that is not valid UTF-8, which the first catch reports.
      replace(all.dump(1));
    } catch (const nlohmann::json::exception& error) {
      ::close(lock);
      throw SecretStoreError("無法寫入 " + path + "：" + error.what());
    } catch (...) {
      ::close(lock);
      throw;
    }
    ::close(lock);
  }

  void replace(const std::string& text) const {
    // The temporary sits beside the file, so the rename replaces it within one folder in a single
    // step.
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw SecretStoreError("無法寫入 " + path + "：" + systemText(errno));
    int rc = fchmod(fd, 0600) == 0 ? 0 : errno;
    for (size_t done = 0; rc == 0 && done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        rc = errno;
      }
    }
    // The data reaches the disk before the rename, so the name never points at a partly written
    // file.
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    if (::close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && rename(temporary.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) {
      // On any failure the temporary is removed and the old file stays.
      unlink(temporary.c_str());
      throw SecretStoreError("無法寫入 " + path + "：" + systemText(rc));
    }
    // Syncing the folder makes the rename durable; a failure here is ignored since the new file is
    // already in place.
    int dir = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      ::close(dir);
    }
  }

  std::string path;
};

}  // namespace

std::unique_ptr<SecretStore> secretServiceStore() {
  if (!sessionBusKnown()) return nullptr;
  GErrorHolder failure;
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &failure.error);
  // A failure to open returns null with the error freed, and openSecretStore then uses the file.
  if (service == nullptr) return nullptr;
  // A session bus that ends does not end the program with it: what it asks
  // of the store then fails, and says so.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), false);
  return std::make_unique<SecretServiceStore>(service);
}

std::unique_ptr<SecretStore> secretFileStore(const std::string& path) { return std::make_unique<SecretFileStore>(path); }

std::string defaultSecretFile() {
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute XDG_CONFIG_HOME or HOME is used; otherwise the password database's home, or
  // the root as a last resort.
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* entry = getpwuid(geteuid());
      home = entry != nullptr ? entry->pw_dir : "/";
    }
    base = std::string(home) + "/.config";
  }
  return base + "/torvik/secrets.json";
}

std::unique_ptr<SecretStore> openSecretStore() {
  std::unique_ptr<SecretStore> service = secretServiceStore();
  return service ? std::move(service) : secretFileStore(defaultSecretFile());
}
