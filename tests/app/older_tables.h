// Makes the program's tables those of a build from before SystemSetup, while
// it lives: its descriptor leaves the list of tables that an open binds, so a
// database opened meanwhile is written as that older program wrote it.
#pragma once

#include <string>
#include <vector>

#include "app/tables/tables.h"
#include "engine/query/cursor.h"

class OlderTables {
 public:
  OlderTables() {
    for (dbTableDescriptor** t = &dbTableDescriptor::chain; *t != nullptr; t = &(*t)->nextTable) {
      if (*t == &SystemSetup::dbDescriptor) {
        link = t;
        *t = SystemSetup::dbDescriptor.nextTable;
        return;
      }
    }
  }
  ~OlderTables() {
    if (link) *link = &SystemSetup::dbDescriptor;
  }
  OlderTables(const OlderTables&) = delete;
  OlderTables& operator=(const OlderTables&) = delete;

 private:
  dbTableDescriptor** link = nullptr;
};

// SystemSetup as a build before the secret store kept it: every setting in
// the record, the secrets too.
struct SystemSetupWithSecrets {
  char const* serviceAccountKey;
  char const* keyFile;
  char const* gcmServerKey;
  char const* vendorBaseUrl;
  char const* vendorPassword;

  TYPE_DESCRIPTOR((FIELD(serviceAccountKey), FIELD(keyFile), FIELD(gcmServerKey), FIELD(vendorBaseUrl),
                   FIELD(vendorPassword)));
};

// Makes the program's SystemSetup that of such a build while it lives: a
// database opened meanwhile stores it so, and insert writes such a record.
class OlderSettingsTable {
 public:
  OlderSettingsTable()
      : table("SystemSetup", nullptr, sizeof(SystemSetupWithSecrets),
              &SystemSetupWithSecrets::dbDescribeComponents<SystemSetupWithSecrets>) {}

  // Inserts record into the database the table is bound to.
  void insert(const SystemSetupWithSecrets& record) { table.database->insertRecord(&table, &record); }

  // The texts of the first record, in order, as such a build reads them;
  // none when there is no record. The caller ends the transaction.
  std::vector<std::string> firstRecord() {
    SystemSetupWithSecrets record{};
    dbAnyCursor cursor(table, dbViewOnly, reinterpret_cast<byte*>(&record));
    if (cursor.select() == 0) return {};
    return {record.serviceAccountKey, record.keyFile, record.gcmServerKey, record.vendorBaseUrl, record.vendorPassword};
  }

 private:
  OlderTables withoutTheCurrentOne;
  dbTableDescriptor table;  // joins the list of tables where the current one was, and leaves it first
};
