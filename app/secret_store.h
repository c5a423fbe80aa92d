// Where the program keeps the secrets of its settings (the service-account
// key, the legacy server key, the vendor password) out of the database file:
// the desktop's secret store, the freedesktop Secret Service (a keyring such
// as gnome-keyring or KWallet, reached through libsecret), or, where none
// answers on the session bus, a file of the user's configuration folder,
// $XDG_CONFIG_HOME/torvik/secrets.json (~/.config when the variable is not
// set), made for its owner alone: the file 0600 in a folder 0700.
//
// A secret is filed under the database it belongs to, named by its file's
// absolute path, and a name of its own, so that two databases never share
// their secrets. Values are UTF-8 texts.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// A store that cannot be read or written. The message, in the program's
// language, says which store and why.
class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret filed as name for database, or nothing when none is.
  virtual std::optional<std::string> read(const std::string& database, const std::string& name) = 0;
  // Files value, replacing what was filed as name for database before.
  virtual void write(const std::string& database, const std::string& name, const std::string& value) = 0;
  // Removes what is filed as name for database, if anything is.
  virtual void erase(const std::string& database, const std::string& name) = 0;
  // Where the secrets are kept, as the settings window tells the user.
  virtual std::string location() const = 0;
};

// The Secret Service of the session bus; null when no session bus is known
// (DBUS_SESSION_BUS_ADDRESS, or the bus of $XDG_RUNTIME_DIR) or no Secret
// Service answers on it. No bus is started for it.
std::unique_ptr<SecretStore> secretServiceStore();

// The store in the file at path; its folder is made (0700) when missing.
std::unique_ptr<SecretStore> secretFileStore(const std::string& path);

// $XDG_CONFIG_HOME/torvik/secrets.json, ~/.config/torvik/secrets.json when
// XDG_CONFIG_HOME is not set or not an absolute path.
std::string defaultSecretFile();

// The program's store: the Secret Service when one answers, else the file.
std::unique_ptr<SecretStore> openSecretStore();
