// The operator's settings of the services (系統設定 F9), kept in two places:
// what is no secret in the database's SystemSetup record, and the secrets
// (the service-account key, the legacy server key, the vendor password) in
// the secret store, filed under the database file's absolute path
// (app/secret_store.h). A file that an older build wrote holds the secrets in
// the record; the program moves them to the store when it starts
// (moveSecretsToStore), and until then takes them from the record.
#pragma once

#include <set>
#include <string>

#include "net/fcm_sender.h"
#include "net/gcm_sender.h"
#include "net/vendor_service.h"

class SecretStore;

// The saved settings; every text empty where nothing was saved.
struct SystemSettings {
  std::string serviceAccountKey;  // the key file's text
  std::string keyFile;            // where it was read from, in the code page
  std::string gcmServerKey;       // in the code page
  std::string vendorBaseUrl;
  std::string vendorPassword;  // in the code page
  // The saved key's project and account, as the record keeps them (a save
  // takes them from the key).
  std::string projectId{};
  std::string clientEmail{};
  // The secrets, by their names in the store ("serviceAccountKey",
  // "gcmServerKey", "vendorPassword"), that the record says are set but that
  // the store did not give, and what the user is told of them (empty when
  // every secret came). A save given no new value for one of them leaves it
  // as it is, so that a store out of reach loses nothing.
  std::set<std::string> unavailable{};
  std::string unavailableNotice{};
};

// The configurations of the services: the program's built-in ones, or a
// test's.
struct ServiceConfigs {
  VendorConfig vendor;
  GcmConfig gcm;
  FcmConfig fcm;
};

// The configurations with the saved settings in place of the values they
// replace: the vendor address and password, the keys.
ServiceConfigs withSettings(ServiceConfigs configs, const SystemSettings& settings);

// Reads the saved settings: the record, ending with a commit, then the
// secrets it says are set from the store.
SystemSettings loadSystemSettings(SecretStore& secrets);

// Files the secrets in the store, replacing or removing what was there, all
// of them or none; then replaces the record, without them, and commits.
// Throws SecretStoreError when the store refuses: the record and the store
// are as they were then.
void saveSystemSettings(const SystemSettings& settings, SecretStore& secrets);

// What became of the secrets that the record of a file of an older build
// held, and what the user is told of it.
struct SecretMove {
  enum Outcome { nothingToMove, moved, failed };
  Outcome outcome = nothingToMove;
  std::string notice;
};

// Moves the secrets that the record holds to the store, and then blanks them
// in the record in one transaction. When the store refuses one of them, the
// record keeps them all and the store is as it was, and the next start tries
// again.
SecretMove moveSecretsToStore(SecretStore& secrets);
