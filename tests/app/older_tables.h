// Makes the program's tables those of an older build while it lives: the
// descriptors of the tables that came later leave the list of tables that an
// open binds, so a database opened meanwhile is written as that older
// program wrote it. By default a build from before SystemSetup, which had
// none of the tables after it either.
class OlderTables {
 public:
  enum Build { beforeSystemSetup, beforeBulkJobs };

  explicit OlderTables(Build build = beforeSystemSetup) {
    std::vector<dbTableDescriptor*> later = {&JobRecipient::dbDescriptor, &BulkJob::dbDescriptor};
    if (build == beforeSystemSetup) later.push_back(&SystemSetup::dbDescriptor);
    for (dbTableDescriptor* table : later) {
      for (dbTableDescriptor** t = &dbTableDescriptor::chain; *t != nullptr; t = &(*t)->nextTable) {
        if (*t == table) {
          removed.emplace_back(t, table);
          *t = table->nextTable;
          break;
        }
      }
    }
  }
  ~OlderTables() {
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) *it->first = it->second;
  }
  OlderTables(const OlderTables&) = delete;
  OlderTables& operator=(const OlderTables&) = delete;

 private:
  std::vector<std::pair<dbTableDescriptor**, dbTableDescriptor*>> removed;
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
