#include "app/system_settings.h"

#include "app/tables/tables.h"
#include "engine/query/cursor.h"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "app/program.h"
#include "app/secret_store.h"
#include "net/service_account.h"
#include "wrapper/code_page.h"

namespace {

// One secret of the settings: where the record held it (and now says whether
// the store holds it), and its name in the store.
struct SecretField {
  const char* name;
  const char* label;  // as the user is told of it
  char const* SystemSetup::*stored;
  bool SystemSetup::*set;
  std::string SystemSettings::*value;
  bool typed;  // typed into a box: in the code page here, in UTF-8 in the store
};

const SecretField secretFields[] = {
    {"serviceAccountKey", "服務帳戶金鑰", &SystemSetup::serviceAccountKey, &SystemSetup::serviceAccountKeySet,
     &SystemSettings::serviceAccountKey, false},
    {"gcmServerKey", "舊版 GCM 伺服器金鑰", &SystemSetup::gcmServerKey, &SystemSetup::gcmServerKeySet,
     &SystemSettings::gcmServerKey, true},
    {"vendorPassword", "廠商服務密碼", &SystemSetup::vendorPassword, &SystemSetup::vendorPasswordSet,
     &SystemSettings::vendorPassword, true},
};

std::string toStore(const SecretField& field, const std::string& value) {
  return field.typed ? codePage::toUtf8(value) : value;
}

std::string fromStore(const SecretField& field, const std::string& value) {
  return field.typed ? codePage::fromUtf8(value) : value;
}

// The labels of the fields, joined as a list.
std::string labels(const std::vector<const SecretField*>& fields) {
  std::string text;
  for (const SecretField* field : fields) text += (text.empty() ? "" : "、") + std::string(field->label);
  return text;
}

// A value to file for a field, or none to remove what is filed.
using SecretValue = std::pair<const SecretField*, std::optional<std::string>>;

// Files every value, or none: when the store refuses one, what the others had
// is put back, as far as the store lets it, and the refusal thrown.
void replaceSecrets(SecretStore& secrets, const std::string& database, const std::vector<SecretValue>& values) {
  std::vector<SecretValue> before;
  try {
    for (const auto& [field, value] : values) {
      before.emplace_back(field, secrets.read(database, field->name));
      if (value) {
        secrets.write(database, field->name, *value);
      } else {
        secrets.erase(database, field->name);
      }
    }
  } catch (const SecretStoreError&) {
    for (const auto& [field, value] : before) {
      try {
        if (value) {
          secrets.write(database, field->name, *value);
        } else {
          secrets.erase(database, field->name);
        }
      } catch (const SecretStoreError&) {
        // the store that refused may refuse this too; the refusal is thrown below
      }
    }
    throw;
  }
}

// The key's project and account; empty for no key or one that does not read.
std::pair<std::string, std::string> keyAccount(const std::string& keyText) {
  if (keyText.empty()) return {};
  try {
    ServiceAccount account = parseServiceAccount(keyText);
    return {account.projectId, account.clientEmail};
  } catch (const ServiceAccountError&) {
    return {};
  }
}

}  // namespace

ServiceConfigs withSettings(ServiceConfigs configs, const SystemSettings& settings) {
  auto saved = [](const std::string& value, std::string& builtIn) {
    if (!value.empty()) builtIn = value;
  };
  saved(settings.vendorBaseUrl, configs.vendor.baseUrl);
  saved(settings.vendorPassword, configs.vendor.password);
  saved(settings.serviceAccountKey, configs.fcm.serviceAccountKey);
  saved(settings.gcmServerKey, configs.gcm.serverKey);
  return configs;
}

SystemSettings loadSystemSettings(SecretStore& secrets) {
  SystemSettings settings;
  std::vector<const SecretField*> wanted;  // set, and kept in the store
  {
    dbCursor<SystemSetup> saved;
    if (saved.select() > 0) {
      settings.keyFile = saved->keyFile;
      settings.vendorBaseUrl = saved->vendorBaseUrl;
      settings.projectId = saved->projectId;
      settings.clientEmail = saved->clientEmail;
      for (const SecretField& field : secretFields) {
        // Not moved to the store yet: the record's own.
        settings.*field.value = saved.get()->*field.stored;
        if ((settings.*field.value).empty() && saved.get()->*field.set) wanted.push_back(&field);
      }
    }
  }
  theDatabase().commit();  // no lock is held while the store answers

  const std::string database = theDatabase().filePath();
  std::vector<const SecretField*> missing;
  std::string failure;
  for (const SecretField* field : wanted) {
    try {
      if (std::optional<std::string> value = secrets.read(database, field->name)) {
        settings.*field->value = fromStore(*field, *value);
        continue;
      }
    } catch (const SecretStoreError& error) {
      failure = error.what();
    }
    missing.push_back(field);
    settings.unavailable.insert(field->name);
  }
  if (!failure.empty()) {
    settings.unavailableNotice = "無法取得已設定的" + labels(missing) + "。" + failure;
  } else if (!missing.empty()) {
    settings.unavailableNotice = "已設定的" + labels(missing) + "不在" + secrets.location() + "中，請在「系統設定 F9」重新設定。";
  }
  return settings;
}

void saveSystemSettings(const SystemSettings& settings, SecretStore& secrets) {
  std::vector<SecretValue> values;
  SystemSetup record{};
  for (const SecretField& field : secretFields) {
    const std::string& value = settings.*field.value;
    record.*field.stored = "";
    record.*field.set = !value.empty() || settings.unavailable.contains(field.name);
    if (!value.empty()) {
      values.emplace_back(&field, toStore(field, value));
    } else if (!(record.*field.set)) {
      values.emplace_back(&field, std::nullopt);
    }
  }
  replaceSecrets(secrets, theDatabase().filePath(), values);

  // A key out of the store's reach keeps what the record said of it.
  const auto [projectId, clientEmail] = settings.unavailable.contains("serviceAccountKey")
                                            ? std::pair{settings.projectId, settings.clientEmail}
                                            : keyAccount(settings.serviceAccountKey);
  record.keyFile = settings.keyFile.c_str();
  record.vendorBaseUrl = settings.vendorBaseUrl.c_str();
  record.projectId = projectId.c_str();
  record.clientEmail = clientEmail.c_str();
  {
    dbCursor<SystemSetup> saved(dbForUpdate);
    if (saved.select() > 0) {
      do saved.remove();
      while (saved.get());
    }
  }
  insert(record);
  theDatabase().commit();
}

SecretMove moveSecretsToStore(SecretStore& secrets) {
  dbCursor<SystemSetup> saved(dbForUpdate);
  std::vector<SecretValue> values;
  std::vector<const SecretField*> moving;
  if (saved.select() > 0) {
    for (const SecretField& field : secretFields) {
      std::string value = saved.get()->*field.stored;
      if (value.empty()) continue;
      values.emplace_back(&field, toStore(field, value));
      moving.push_back(&field);
    }
  }
  if (values.empty()) {
    theDatabase().commit();
    return {};
  }
  const auto [projectId, clientEmail] = keyAccount(saved->serviceAccountKey);
  try {
    replaceSecrets(secrets, theDatabase().filePath(), values);
  } catch (const SecretStoreError& error) {
    theDatabase().commit();  // nothing was changed
    return {SecretMove::failed, "無法把資料庫檔案中的" + labels(moving) + "移到" + secrets.location() + "：" +
                                    error.what() + "\n它們仍保存在資料庫檔案中，下次啟動時會再試一次。"};
  }
  // One transaction blanks them in the record.
  SystemSetup& record = *saved.get();
  for (const SecretField* field : moving) {
    record.*field->stored = "";
    record.*field->set = true;
  }
  if (!projectId.empty()) {
    record.projectId = projectId.c_str();
    record.clientEmail = clientEmail.c_str();
  }
  saved.update();
  theDatabase().commit();
  // The record's earlier copies (its older saves, the conversion to this
  // layout at open) lie in space that is free now: cleared, so that no copy
  // of a secret stays in the file.
  theDatabase().clearFreeSpace();
  std::string notice = labels(moving) + "已從資料庫檔案移到" + secrets.location() + "。";
  // The file holds personal data too: one that an older build left readable
  // by every account is closed to the others.
  const std::string& path = theDatabase().filePath();
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) != 0 && chmod(path.c_str(), st.st_mode & 0770) == 0) {
    notice += "其他帳戶已不能再讀取資料庫檔案。";
  }
  return {SecretMove::moved, notice};
}
