// Makes the program's tables those of a build from before SystemSetup, while
// it lives: its descriptor leaves the list of tables that an open binds, so a
// database opened meanwhile is written as that older program wrote it.
#pragma once

#include "app/tables/tables.h"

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
