// Items a writer has added to hash tables one by one since each table's
// chains were last written together. Such an item lies wherever the
// allocator found room, among the rows made with it, and costs a search two
// dependent reads (its index entry, then the item), where chains written
// together are walked through a few cache lines. When a transaction has added
// many, its commit writes the chains together again (dbHashTable::rewriteAdded).
//
// Kept per thread, for one hold of the exclusive lock (dbHeldState).
#pragma once

#include <vector>

#include "engine/types.h"

struct dbHashTableAdditions {
  struct Table {
    oid_t hashId;
    nat4 added;  // items added since the chains were written together
    nat4 rows;   // the table's row count at the last insertion
  };
  std::vector<Table> tables;

  void clear() { tables.clear(); }
};
