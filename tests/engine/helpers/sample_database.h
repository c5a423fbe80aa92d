// A small database with one indexed table, for the integrity checker's tests
// and for the tests and fuzzing of opening damaged files.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "engine/describe.h"
#include "engine/query/cursor.h"
#include "engine/query/query.h"

namespace sample {

// "Item": a hash and a T-tree on name, a T-tree on n and a hash on w.
struct Item {
  char const* name;
  int4 n;
  real8 w;
  int4 plain;
  TYPE_DESCRIPTOR((KEY(name, HASHED | INDEXED), KEY(n, INDEXED), KEY(w, HASHED), FIELD(plain)));
};

inline dbTableDescriptor* declareItem() {
  return new dbTableDescriptor("Item", nullptr, sizeof(Item), &Item::dbDescribeComponents<Item>);
}

// Writes rows items with distinct keys, removes every seventh (so the free
// identifier list is not empty) and closes the file cleanly.
inline bool build(const char* name, const char* file, int rows) {
  dbTableDescriptor* table = declareItem();
  dbDatabase db;
  bool ok = db.open(name, file);
  if (ok) {
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    std::vector<oid_t> oids;
    for (int i = 0; i < rows; i++) {
      std::string text = "item " + std::to_string(nat8(i) * 7919 % rows);
      Item item{text.c_str(), static_cast<int4>(nat8(i) * 104729 % rows), i * 0.5, i};
      oids.push_back(db.insertRecord(table, &item));
    }
    db.commit();
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    for (size_t i = 3; i < oids.size(); i += 7) db.removeRecord(table, oids[i]);
    db.commit();
    db.close();
  }
  delete table;
  return ok;
}

// Reads an open database's Item table, in one transaction, as a reader of a
// damaged file might: every row with its texts, every index walked whole in
// both directions, every row looked up again by each of its keys, and
// conditions that scan and sort. Returns the rows read.
inline int readBack(dbDatabase& db, dbTableDescriptor& table) {
  Item item;
  dbAnyCursor cursor(table, dbViewOnly, reinterpret_cast<byte*>(&item));
  int rows = 0;
  std::vector<std::pair<std::string, real8>> keys;
  size_t textBytes = 0;  // the texts are read, not only pointed to
  cursor.select();
  for (bool more = cursor.gotoFirst(); more; more = cursor.gotoNext()) {
    cursor.fetch();
    keys.push_back({item.name, item.w});
    textBytes += strlen(item.name);
    rows++;
  }
  for (const char* condition : {"order by name", "order by name desc", "order by n", "order by n desc",
                                "name like 'item 2%'", "n >= 10 and n < 20", "plain > 100 order by plain",
                                "name like '%7%' order by w desc"}) {
    for (bool more = cursor.select(condition) > 0; more; more = cursor.gotoNext()) textBytes += strlen(item.name);
  }
  for (const auto& [name, w] : keys) {
    const char* text = name.c_str();
    dbQuery byName("name = ", &text), byW("w = ", &w);
    cursor.select(byName, dbViewOnly);
    cursor.select(byW, dbViewOnly);
  }
  db.commit();
  return textBytes != size_t(-1) ? rows : -1;
}

// Changes an open database's Item table, in one transaction: a row added,
// the first row changed and the last removed; then commits.
inline void writeSome(dbDatabase& db, dbTableDescriptor& table) {
  Item item;
  dbAnyCursor cursor(table, dbForUpdate, reinterpret_cast<byte*>(&item));
  Item added{"item added", 100000, 0.25, 7};
  db.insertRecord(&table, &added);
  if (cursor.select() > 0) {
    item.n += 1;
    item.name = "item changed";
    cursor.update();
    if (cursor.gotoLast()) cursor.removeCurrent();
  }
  db.commit();
}

}  // namespace sample
