// The stored table definitions: the metatable (identifier 1) and its rows,
// one table record per table.
#include <cstring>
#include <vector>

#include "engine/database.h"
#include "engine/integrity_check.h"
#include "engine/table_descriptor.h"
#include "engine/table_record.h"

namespace {

// One field entry of the metatable's built-in definition: its path, type code, size and offset,
// copied as they stand into the metatable record by initializeMetatable.
struct dbMetaField {
  const char* path;
  nat4 type, size, offset;
};

// The metatable describes table records themselves.
constexpr dbMetaField metaFields[] = {
    {"name", 7, 8, 12},           {"fields", 9, 8, 20},           {"fields[]", 19, 44, 0},
    {"fields[].name", 7, 8, 0},   {"fields[].tableName", 7, 8, 8}, {"fields[].inverse", 7, 8, 16},
    {"fields[].type", 3, 4, 24},  {"fields[].offset", 3, 4, 28},  {"fields[].size", 3, 4, 32},
    {"fields[].hashTable", 8, 4, 36}, {"fields[].tTree", 8, 4, 40}, {"fixedSize", 3, 4, 28},
    {"nRows", 3, 4, 32},          {"nColumns", 3, 4, 36},         {"firstRow", 8, 4, 40},
    {"lastRow", 8, 4, 44},
};
constexpr nat4 metaFieldCount = sizeof(metaFields) / sizeof(metaFields[0]);
constexpr char metaTableName[] = "Metatable";

// Both helpers turn an absent target or inverse into empty text. tableRecordSize, storeTableRecord
// and sameDefinition all use them, so the sizes, the stored texts and the comparisons agree.
const char* referencedTableName(const dbFieldDescriptor* fd) { return fd->targetTable ? fd->targetTable->name : ""; }
const char* inverseNameOf(const dbFieldDescriptor* fd) { return fd->inverseName ? fd->inverseName : ""; }

// Size of the table record that stores the descriptor.
nat4 tableRecordSize(const dbTableDescriptor* desc) {
  // The fixed part is the header plus one dbField per field; the table name and its terminator
  // follow it.
  size_t size = sizeof(dbTable) + sizeof(dbField) * desc->fieldCount + strlen(desc->name) + 1;
  for (const dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextInTable) {
    // The 3 counts the terminators of the three texts per field. For example, path "a" with no
    // target or inverse adds 1+3 = 4 bytes: "a\0", "\0" and "\0".
    size += fd->path.size() + 3 + strlen(inverseNameOf(fd)) + strlen(referencedTableName(fd));
  }
  return static_cast<nat4>(size);
}

// Copies text into the record's text area at `text` and points the varying at it.
void storeText(byte* rec, nat4& text, dbVarying& slot, nat4 base, const char* value) {
  nat4 size = static_cast<nat4>(strlen(value)) + 1;
  memcpy(rec + text, value, size);
  slot.size = size;
  // The offset is relative to base: 0 for the table name, the entry's own start for field texts.
  // With text=100 and base=60, offs is 40; text then advances past the terminator.
  slot.offs = text - base;
  text += size;
}

// Writes the table record of the descriptor; the row list fields are left 0.
void storeTableRecord(byte* rec, const dbTableDescriptor* desc) {
  dbTable* table = dbTableOf(rec);
  // The texts begin after the header and the field entries, the same layout that tableRecordSize
  // measures.
  nat4 text = sizeof(dbTable) + sizeof(dbField) * desc->fieldCount;
  storeText(rec, text, table->name, 0, desc->name);
  table->fields = {desc->fieldCount, sizeof(dbTable)};
  table->fixedSize = static_cast<nat4>(desc->storedFixedSize);
  table->nRows = 0;
  table->nColumns = desc->columnCount;
  // The row list starts empty; updateTableDescriptor puts back the saved list afterwards.
  table->firstRow = table->lastRow = 0;
  nat4 entryOffs = sizeof(dbTable);
  for (const dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextInTable) {
    // Entries are written consecutively in the order of the declaration chain, and sameDefinition
    // walks them in that same order.
    dbField* entry = reinterpret_cast<dbField*>(rec + entryOffs);
    storeText(rec, text, entry->name, entryOffs, fd->path.c_str());
    storeText(rec, text, entry->tableName, entryOffs, referencedTableName(fd));
    storeText(rec, text, entry->inverse, entryOffs, inverseNameOf(fd));
    entry->type = fd->storedType;
    entry->offset = fd->storedOffset;
    entry->size = fd->storedSize;
    entry->hashTable = fd->hashIndex;
    entry->tTree = fd->treeIndex;
    entryOffs += sizeof(dbField);
  }
}

// Whether the stored table record describes the declared table exactly
// (the stored sizes are not compared).
bool sameDefinition(byte* rec, const dbTableDescriptor* desc) {
  dbTable* table = dbTableOf(rec);
  // A cheap rejection before any texts are compared; the equal field count lets the loop below
  // walk entries in step with the chain.
  if (table->nColumns != desc->columnCount || table->fields.size != desc->fieldCount ||
      table->fixedSize != desc->storedFixedSize) {
    return false;
  }
  dbField* entry = dbFieldsOf(rec);
  for (const dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextInTable, entry++) {
    // A field matches only on path, target name, inverse name, offset and type. A difference in
    // its size alone does not count as a different definition.
    if (fd->path != entry->getName() || strcmp(referencedTableName(fd), entry->getTableName()) != 0 ||
        strcmp(inverseNameOf(fd), entry->getInverse()) != 0 || fd->storedOffset != entry->offset ||
        static_cast<nat4>(fd->storedType) != entry->type) {
      return false;
    }
  }
  return true;
}

// Indices found in the file stay in use even when the declaration does not
// ask for them: their fields get the flags, and the table's index lists
// follow the flags.
void adoptStoredIndexFlags(dbTableDescriptor* desc) {
  // These are tail pointers, so both lists are rebuilt in chain order; the null stores after the
  // loop end each list.
  dbFieldDescriptor** hashed = &desc->hashedFields;
  dbFieldDescriptor** indexed = &desc->treeIndexedFields;
  for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextInTable) {
    // A stored tree index takes precedence: when the tree id is set, HASHED is not added even if a
    // hash id is stored too. Flags already set are kept.
    if (fd->treeIndex != 0) {
      fd->indexFlags |= INDEXED;
    } else if (fd->hashIndex != 0) {
      fd->indexFlags |= HASHED;
    }
    // Structure fields keep their flags but never enter either index list.
    if (fd->storedType == tpStructure) continue;
    if (fd->indexFlags & HASHED) {
      *hashed = fd;
      hashed = &fd->nextHashed;
    }
    if (fd->indexFlags & INDEXED) {
      *indexed = fd;
      indexed = &fd->nextTreeIndexed;
    }
  }
  *hashed = nullptr;
  *indexed = nullptr;
}

}  // namespace

void dbDatabase::initializeMetatable() {
  nat4 fixed = sizeof(dbTable) + sizeof(dbField) * metaFieldCount;  // 752
  // The size is computed as tableRecordSize does: for each field, the path plus three terminators,
  // since target and inverse are empty.
  nat4 size = fixed + sizeof(metaTableName);
  for (const dbMetaField& f : metaFields) size += strlen(f.path) + 3;
  offs_t pos = allocate(size);
  currentIndex[dbMetaTableId] = pos;
  byte* rec = baseAddress + pos;
  // Zeroing leaves nRows, the row list and every index id at 0.
  memset(rec, 0, size);
  dbTable* table = dbTableOf(rec);
  table->size = size;
  nat4 text = fixed;
  storeText(rec, text, table->name, 0, metaTableName);
  table->fields = {metaFieldCount, sizeof(dbTable)};
  table->fixedSize = sizeof(dbTable);
  table->nColumns = 5;
  for (nat4 i = 0; i < metaFieldCount; i++) {
    nat4 entryOffs = sizeof(dbTable) + sizeof(dbField) * i;
    dbField* entry = reinterpret_cast<dbField*>(rec + entryOffs);
    storeText(rec, text, entry->name, entryOffs, metaFields[i].path);
    storeText(rec, text, entry->tableName, entryOffs, "");
    storeText(rec, text, entry->inverse, entryOffs, "");
    entry->type = metaFields[i].type;
    entry->offset = metaFields[i].offset;
    entry->size = metaFields[i].size;
  }
}

// ---- Binding

void dbDatabase::linkTable(dbTableDescriptor* desc, oid_t tableId) {
  // A descriptor can be bound only once; unbindTables resets tableId to 0 so it can be bound
  // again.
  dbCheck(desc->tableId == 0);
  desc->database = this;
  desc->tableId = tableId;
  // New bindings are prepended, so the list runs in reverse order of binding.
  desc->nextInDatabase = tables;
  tables = desc;
}

dbTableDescriptor* dbDatabase::findTable(dbTableDescriptor* desc) {
  for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextInDatabase) {
    // Matching clones lets a reference to a declared descriptor be redirected to this database's
    // copy.
    if (t == desc || t->cloneOf == desc) return t;
  }
  return nullptr;
}

void dbDatabase::unbindTables() {
  while (dbTableDescriptor* desc = tables) {
    tables = desc->nextInDatabase;
    desc->tableId = 0;
    desc->nextInDatabase = nullptr;
    // Clones made by loadSchema are deleted here; a declared descriptor keeps its database pointer
    // when fixedDatabase is set.
    if (desc->cloneOf != nullptr) {
      delete desc;
    } else if (!desc->fixedDatabase) {
      desc->database = nullptr;
    }
  }
}

oid_t dbDatabase::addNewTable(dbTableDescriptor* desc) {
  nat4 size = tableRecordSize(desc);
  // The record is allocated as a row of the metatable, sized before anything is written.
  oid_t tableId = allocateRow(dbMetaTableId, size);
  linkTable(desc, tableId);
  storeTableRecord(getRow(tableId), desc);
  return tableId;
}

void dbDatabase::updateTableDescriptor(dbTableDescriptor* desc, oid_t tableId) {
  linkTable(desc, tableId);
  // The header is copied because putRow below replaces the record, and storeTableRecord zeroes the
  // row list.
  dbTable saved = *dbTableOf(getRow(tableId));
  nat4 n = saved.fields.size;
  for (nat4 i = 0; i < n; i++) {
    dbField entry = dbFieldsOf(getRow(tableId))[i];
    // Stored indices are dropped for every old entry. convertRecords zeroes the ids it hands over
    // to the descriptor, so those indices survive.
    dropIndices(entry.hashTable, entry.tTree);
  }
  byte* rec = putRow(tableId, tableRecordSize(desc));
  storeTableRecord(rec, desc);
  dbTable* table = dbTableOf(rec);
  table->nRows = saved.nRows;
  table->firstRow = saved.firstRow;
  table->lastRow = saved.lastRow;
}

bool dbDatabase::convertRecords(oid_t tableId, dbTableDescriptor* desc) {
  byte* rec = putRow(tableId);
  dbTable* table = dbTableOf(rec);
  dbField* entries = dbFieldsOf(rec);
  nat4 n = table->fields.size;
  std::vector<bool> matched(n, false);
  // A change in the field count alone already forces conversion of the rows.
  bool conversion = n != desc->fieldCount;
  for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextInTable) {
    // A declared field that matches no stored entry stays tpAbsent, which marks it as new.
    fd->formerType = tpAbsent;
    for (nat4 i = 0; i < n; i++) {
      dbField& entry = entries[i];
      // Each stored entry can be claimed once, by the first declared field with the same path.
      if (matched[i] || fd->path != entry.getName()) continue;
      dbCheck(fd->canConvertFrom(entry.type, entry.getTableName()));
      matched[i] = true;
      fd->formerType = entry.type;
      fd->formerOffset = entry.offset;
      fd->formerSize = entry.size;
      if (entry.type == static_cast<nat4>(fd->storedType)) {
        fd->hashIndex = entry.hashTable;
        fd->treeIndex = entry.tTree;
        // With an unchanged type the index is handed to the descriptor, and its ids are cleared in
        // the entry so updateTableDescriptor does not drop it.
        entry.hashTable = entry.tTree = 0;
      }
      break;
    }
    // Any new field, changed type or moved offset makes the rows need conversion.
    if (fd->formerType != static_cast<int>(fd->storedType) || fd->formerOffset != fd->storedOffset) conversion = true;
  }
  if (!allowColumnRemoval) {
    // Unless column removal is allowed, every stored entry must have been matched by a declared
    // field.
    for (bool m : matched) dbCheck(m);
  }
  // The row list is read now, while table still points at the record that updateTableDescriptor
  // replaces.
  oid_t row = table->firstRow;
  nat4 rows = table->nRows;
  updateTableDescriptor(desc, tableId);
  if (!conversion) return true;
  // left counts down from nRows. A list longer than that reaches left 0 with a row still pending:
  // with nRows=2, the third row gets size 0 and the method returns false.
  for (nat4 left = rows; row != 0; left--) {
    const byte* old = getRow(row);
    size_t size = left == 0 ? 0 : desc->columns->convertedSize(old, reinterpret_cast<const dbRecord*>(old)->size,
                                                                desc->storedFixedSize);
    if (size == 0) return false;  // more rows than counted, or one that does not fit its layout
    offs_t pos = currentIndex[row];
    byte* newRec = putRow(row, size);
    // When the row stays in place, it is converted into scratch, which starts with the header.
    // Only the body is copied back, so newRec keeps the header that putRow set.
    if (currentIndex[row] == pos) {
      std::vector<byte> scratch(size);
      memcpy(scratch.data(), newRec, sizeof(dbRecord));
      desc->columns->convert(scratch.data(), newRec, desc->storedFixedSize);
      memcpy(newRec + sizeof(dbRecord), scratch.data() + sizeof(dbRecord), size - sizeof(dbRecord));
    } else {
      // The old copy stays readable: freeing only marks the bitmap.
      desc->columns->convert(newRec, baseAddress + pos, desc->storedFixedSize);
    }
    // next is read from the converted record, whose header the conversion keeps.
    row = reinterpret_cast<dbRecord*>(getRow(row))->next;
  }
  return true;
}

// Why the metatable and the table records of its row list do not lie in the
// file and parse, or the list does not run from firstRow through nRows
// records to lastRow: what the matching below reads of a file that may be
// damaged. "" when they do.
static std::string storedSchemaFault(const dbDatabase& db) {
  const oid_t* index = db.getCurrentIndex();
  size_t fileSize = db.getHeader()->fileSize;
  const char* fault = nullptr;
  // The lambda sets fault before checking, so any early rejection reports "is not a table record".
  // It then checks the index range, the free flag, the marker bits, the header and declared size
  // against the file size, and finally the record's parse.
  auto table = [&](oid_t oid) -> const byte* {
    fault = "is not a table record";
    if (oid >= db.getCurrentIndexSize() || dbIsFreeEntry(index[oid]) || (index[oid] & dbFlagsMask) != dbRecordMarker) {
      return nullptr;
    }
    nat8 offs = index[oid];
    if (offs == 0 || offs + sizeof(dbTable) > fileSize) return nullptr;
    const byte* rec = db.getBaseAddress() + offs;
    nat4 size = reinterpret_cast<const dbRecord*>(rec)->size;
    if (offs + size > fileSize) return nullptr;
    fault = dbTableRecordFault(rec, size);
    return fault == nullptr ? rec : nullptr;
  };
  auto faultOf = [&](oid_t oid) { return "table record " + std::to_string(oid) + ": " + (fault ? fault : "damaged"); };
  const byte* meta = table(dbMetaTableId);
  if (meta == nullptr) return faultOf(dbMetaTableId);
  const dbTable* m = reinterpret_cast<const dbTable*>(meta);
  // Each row is an object of its own.
  if (m->nRows >= db.getCurrentIndexSize()) return "table record 1: counts more tables than objects";
  // The metatable describes itself but is read by its built-in layout: what
  // it says must fit that layout, unindexed and with rows no shorter than it.
  const dbField* metaFields = reinterpret_cast<const dbField*>(meta + m->fields.offs);
  for (nat4 i = 0; i < m->fields.size; i++) {
    if (metaFields[i].hashTable != 0 || metaFields[i].tTree != 0) return "table record 1: an indexed field";
  }
  if (m->fixedSize > sizeof(dbTable)) return "table record 1: a fixed part longer than a table record";
  // Exactly nRows records are walked, which bounds a cyclic list. With nRows 0, last stays 0, so
  // lastRow and firstRow must both be 0.
  oid_t oid = m->firstRow, last = 0;
  for (nat4 i = 0; i < m->nRows; i++) {
    const byte* rec = table(oid);
    if (rec == nullptr) return faultOf(oid);
    last = oid;
    oid = reinterpret_cast<const dbRecord*>(rec)->next;
  }
  if (last != m->lastRow || (m->nRows == 0) != (m->firstRow == 0)) return "table record 1: a row list that ends elsewhere";
  return "";
}

bool dbDatabase::loadSchema(bool create) {
  bool writable = accessMode == accessReadWrite || accessMode == accessConcurrentUpdate;
  if (!beginTransaction(writable ? dbExclusiveLock : dbSharedLock)) return false;
  // Every failure reports a DatabaseOpenError and rolls back the transaction begun above.
  auto fail = [this](const char* msg) {
    handleError(DatabaseOpenError, msg);
    rollback();
    return false;
  };
  std::string fault = storedSchemaFault(*this);
  if (!fault.empty()) return fail(("Database file was corrupted: " + fault).c_str());
  dbTable meta = *dbTableOf(getRow(dbMetaTableId));
  // The cursor carries over between declarations and wraps from lastRow to firstRow. Each search
  // takes at most nRows steps, and declarations in stored order are found almost at once.
  oid_t scan = meta.firstRow;
  for (dbTableDescriptor* decl = dbTableDescriptor::chain; decl != nullptr; decl = decl->nextTable) {
    // A descriptor bound to every database is cloned, so each database gets its own copy.
    if (decl->database != nullptr && decl->database != this && decl->database != dbTableDescriptor::everyDatabase()) {
      continue;  // bound to another database
    }
    dbTableDescriptor* desc = decl->database == dbTableDescriptor::everyDatabase() ? decl->clone() : decl;
    for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextInTable) {
      // Index ids and the update flag are cleared first; they are filled only from the stored
      // record or by conversion.
      fd->hashIndex = fd->treeIndex = 0;
      fd->layoutFlags &= ~dbFieldDescriptor::ChangedByUpdate;
    }
    oid_t found = 0;
    for (nat4 i = 0; i < meta.nRows && scan != 0; i++) {
      byte* rec = getRow(scan);
      if (strcmp(dbTableName(rec), desc->name) == 0) {
        found = scan;
        break;
      }
      scan = scan == meta.lastRow ? meta.firstRow : reinterpret_cast<dbRecord*>(rec)->next;
    }
    if (found != 0) {
      byte* rec = getRow(found);
      if (sameDefinition(rec, desc)) {
        // When the definitions are identical, the index ids come straight from the stored entries,
        // in the same order as the chain.
        dbField* entry = dbFieldsOf(rec);
        for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextInTable, entry++) {
          fd->hashIndex = entry->hashTable;
          fd->treeIndex = entry->tTree;
        }
        linkTable(desc, found);
      } else {
        if (!create) {
          // A clone is deleted before failing, since nothing has bound it yet.
          if (desc != decl) delete desc;
          return fail("Incompatible class definition in application");
        }
        // A changed definition is rewritten under the update lock. A table with rows has its
        // records converted; an empty one only gets its record rewritten.
        beginTransaction(dbUpdateLockInOperation);
        setDirty();
        if (dbTableOf(rec)->nRows != 0) {
          if (!convertRecords(found, desc)) return fail("Database file was corrupted: invalid record");
        } else {
          updateTableDescriptor(desc, found);
        }
      }
      adoptStoredIndexFlags(desc);
    } else {
      // Adding a table needs write access.
      if (!writable) {
        if (desc != decl) delete desc;
        return fail("New table definition can not be added to read only database");
      }
      addNewTable(desc);
    }
    if (writable && !updateIndices(desc, create)) return fail("Failed to alter indices with active applications");
  }
  for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextInDatabase) {
    if (t->cloneOf == nullptr) continue;
    // In each clone, references to declared descriptors are redirected to the table bound in this
    // database, when findTable finds one.
    for (dbFieldDescriptor* fd = t->firstField; fd != nullptr; fd = fd->nextInTable) {
      if (fd->targetTable != nullptr) {
        if (dbTableDescriptor* own = findTable(fd->targetTable)) fd->targetTable = own;
      }
    }
  }
  // Inverse references are resolved only after every table is bound, so their targets can be found
  // in the list.
  for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextInDatabase) t->resolveInverseReferences(this);
  commit();
  return true;
}
