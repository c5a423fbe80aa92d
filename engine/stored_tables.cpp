#include "engine/stored_tables.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/database.h"
#include "engine/exception.h"
#include "engine/symbol_table.h"
#include "engine/table_record.h"

// ---- dbStoredArray

void dbStoredArray::release() {
  if (allocated != 0) {
    byte* item = static_cast<byte*>(data);
    for (nat4 i = 0; i < allocated; i++, item += element->memberSize) dbStoredObject::destroy(element, item);
    delete[] static_cast<byte*>(data);
  }
  data = nullptr;
  allocated = 0;
}

void dbStoredArray::arrayResize(dbAnyArray* array, void* items, size_t count) {
  dbStoredArray* self = static_cast<dbStoredArray*>(array);
  self->release();
  self->nElems = static_cast<nat4>(count);
  if (items != nullptr || count == 0) {
    self->data = items;
    return;
  }
  size_t size = self->element->memberSize;
  byte* elements = new byte[count * size]();
  for (size_t i = 0; i < count; i++) dbStoredObject::construct(self->element, elements + i * size);
  self->data = elements;
  self->allocated = static_cast<nat4>(count);
}

// ---- dbStoredObject

dbStoredObject::dbStoredObject(const dbTableDescriptor& table) : table(table), bytes(table.objectSize) {
  construct(table.columns, bytes.data());
}

dbStoredObject::~dbStoredObject() { destroy(table.columns, bytes.data()); }

void dbStoredObject::construct(const dbFieldDescriptor* ring, byte* object) {
  for (const dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) {
    if (fd->memberType == tpArray) {
      new (object + fd->memberOffset) dbStoredArray(fd->parts);
    } else if (fd->memberType == tpStructure) {
      construct(fd->parts, object + fd->memberOffset);
    }
  }
}

void dbStoredObject::destroy(const dbFieldDescriptor* ring, byte* object) {
  for (const dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) {
    if (fd->memberType == tpArray) {
      reinterpret_cast<dbStoredArray*>(object + fd->memberOffset)->~dbStoredArray();
    } else if (fd->memberType == tpStructure) {
      destroy(fd->parts, object + fd->memberOffset);
    }
  }
}

// ---- Building descriptors from a table record

namespace {

// A field entry of a table record, copied out of the mapped file.
struct StoredField {
  std::string path;
  std::string tableName;
  std::string inverse;
  nat4 type, offset, size;
  oid_t hashTable, tTree;
};

struct StoredTable {
  oid_t id;
  std::string name;
  nat4 fixedSize, nColumns;
  std::vector<StoredField> fields;
};

// A table record read out of the mapped file; the open has checked that it
// parses (schema.cpp).
StoredTable readTable(dbDatabase& db, oid_t id) {
  byte* rec = db.getRow(id);
  const dbTable* t = dbTableOf(rec);
  StoredTable table{id, dbTableName(rec), t->fixedSize, t->nColumns, {}};
  const dbField* entry = dbFieldsOf(rec);
  for (nat4 i = 0; i < t->fields.size; i++, entry++) {
    table.fields.push_back({entry->getName(), entry->getTableName(), entry->getInverse(), entry->type, entry->offset,
                            entry->size, entry->hashTable, entry->tTree});
  }
  return table;
}

// Names of descriptors are kept by pointer for the life of the program (the
// symbol table never forgets one), so they are interned as the table's copies.
const char* intern(const std::string& name) {
  const char* p = name.c_str();
  dbSymbolTable::add(p, 0, true);
  return p;
}

// Size and alignment of a scalar type; 0 for the others.
nat4 scalarSize(nat4 type) {
  return type <= tpReal8 ? dbStoredSlotSize[type] : 0;
}

// A largest power of two, at most 8, that divides both: an alignment that
// puts a raw field where the stored offset says, whatever came before it
// (its own alignment divides both its size and its offset).
nat4 rawAlignment(nat4 offset, nat4 size) {
  nat4 align = 8;
  while (align > 1 && (offset % align != 0 || size % align != 0)) align /= 2;
  return align;
}

// Alignment of a member in the object.
size_t objectAlignment(const dbFieldDescriptor* fd) {
  switch (fd->memberType) {
    case tpString:
      return alignof(const char*);
    case tpArray:
      return alignof(dbStoredArray);
    case tpRawBinary:
      return 1;
    case tpStructure: {
      size_t align = 1;
      for (const dbFieldDescriptor* m = fd->parts; m != nullptr; m = m->nextDataMember(fd->parts)) {
        align = std::max(align, objectAlignment(m));
      }
      return align;
    }
    default:
      return fd->memberSize;
  }
}

// Places the members of ring in the object in description order, each at its
// natural alignment; returns the size of the whole, padded to its alignment.
size_t placeMembers(dbFieldDescriptor* ring) {
  size_t size = 0, align = 1;
  for (dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) {
    size_t a = objectAlignment(fd);
    fd->memberOffset = static_cast<nat4>(dbAlign(size, a));
    size = fd->memberOffset + fd->memberSize;
    align = std::max(align, a);
  }
  return dbAlign(size, align);
}

// Builds the field descriptors of one table from its field entries, which
// list every member depth first: a structure's members and an array's element
// follow it, with its path as their prefix.
class Builder {
 public:
  struct Reference {
    dbFieldDescriptor* field;
    std::string target;  // the referenced table's name
  };

  explicit Builder(const StoredTable& table) : table(table) {}

  // The ring of the table's top-level members; throws the reason as text.
  dbFieldDescriptor* columns() {
    size_t i = 0;
    dbFieldDescriptor* ring = members("", i);
    if (i != table.fields.size()) {
      dbFieldDescriptor::destroyRing(ring);
      fail(table.fields[i], "does not belong to any member");
    }
    if (ring == nullptr) throw std::string("table " + table.name + " has no fields");
    return ring;
  }

 private:
  [[noreturn]] void fail(const StoredField& f, const std::string& why) const {
    throw std::string("table " + table.name + ": field " + f.path + " " + why);
  }

  // The members whose paths are prefix followed by a plain name, from entry i on.
  dbFieldDescriptor* members(const std::string& prefix, size_t& i) {
    dbFieldDescriptor* ring = nullptr;
    while (i < table.fields.size()) {
      const StoredField& f = table.fields[i];
      if (f.path.compare(0, prefix.size(), prefix) != 0) break;
      std::string name = f.path.substr(prefix.size());
      if (name.empty() || name.find_first_of(".[") != std::string::npos) break;
      i += 1;
      auto* fd = new dbFieldDescriptor(intern(name), 0, 0, indexFlags(f), f.inverse.empty() ? nullptr : intern(f.inverse));
      try {
        applyKind(fd, f, i);
      } catch (...) {
        dbFieldDescriptor::destroyRing(fd);
        dbFieldDescriptor::destroyRing(ring);
        throw;
      }
      ring = dbFieldDescriptor::join(ring, fd);
    }
    return ring;
  }

  static nat4 indexFlags(const StoredField& f) {
    return (f.hashTable != 0 ? nat4(HASHED) : 0) | (f.tTree != 0 ? nat4(INDEXED) : 0);
  }

  // Gives fd the kind of its entry f, whose nested entries (structure
  // members, array element) follow from entry i on; sets the object size.
  void applyKind(dbFieldDescriptor* fd, const StoredField& f, size_t& i) {
    switch (f.type) {
      case tpString:
        fd->memberSize = sizeof(const char*);
        fd->setString();
        break;
      case tpReference:
        fd->memberSize = fd->storedSize = fd->alignment = sizeof(oid_t);
        fd->setReference(nullptr);  // the target is bound once every table is built
        references.push_back({fd, f.tableName});
        break;
      case tpArray: {
        if (i == table.fields.size() || table.fields[i].path != f.path + "[]") fail(f, "is an array without element");
        const StoredField& e = table.fields[i++];
        auto* element = new dbFieldDescriptor(intern("[]"));
        try {
          applyKind(element, e, i);
        } catch (...) {
          dbFieldDescriptor::destroyRing(element);
          throw;
        }
        fd->memberSize = sizeof(dbStoredArray);
        fd->setArray(element, &dbStoredArray::arrayResize);
        break;
      }
      case tpStructure: {
        dbFieldDescriptor* parts = members(f.path + ".", i);
        if (parts == nullptr) fail(f, "is a structure without members");
        fd->setStructure(parts);
        // Index flags of members survive the layout only where the structure has them too.
        for (dbFieldDescriptor* m = parts; m != nullptr; m = m->nextDataMember(parts)) fd->indexFlags |= m->indexFlags;
        fd->memberSize = fd->storedSize = static_cast<nat4>(placeMembers(parts));
        break;
      }
      case tpRawBinary:
        fd->memberSize = fd->storedSize = f.size;
        fd->setRawBinary(rawAlignment(f.offset, f.size));
        break;
      default:
        if (scalarSize(f.type) == 0) fail(f, "has type " + std::to_string(f.type) + ", which no table stores");
        fd->memberSize = fd->storedSize = fd->alignment = scalarSize(f.type);
        fd->setScalar(static_cast<dbFieldType>(f.type));
    }
  }

  const StoredTable& table;

 public:
  // The reference fields built, whose targets are bound once every table is built.
  std::vector<Reference> references;
};

// Whether the laid-out descriptor has the stored definition, field by field.
std::string mismatch(const dbTableDescriptor& desc, const StoredTable& table) {
  std::string where = "table " + table.name + ": ";
  if (desc.fieldCount != table.fields.size()) return where + "the fields do not make one layout";
  if (desc.storedFixedSize != table.fixedSize) {
    return where + "fixed size " + std::to_string(table.fixedSize) + " stored, " +
           std::to_string(desc.storedFixedSize) + " laid out";
  }
  if (desc.columnCount != table.nColumns) return where + "the column count differs from the fields";
  const StoredField* f = table.fields.data();
  for (const dbFieldDescriptor* fd = desc.firstField; fd != nullptr; fd = fd->nextInTable, f++) {
    if (fd->path != f->path || static_cast<nat4>(fd->storedType) != f->type || fd->storedOffset != f->offset ||
        fd->storedSize != f->size) {
      return where + "field " + f->path + " is stored at offset " + std::to_string(f->offset) + " with size " +
             std::to_string(f->size) + ", which its layout does not give";
    }
  }
  return "";
}

// One table's descriptor, checked against its definition; throws the reason.
std::unique_ptr<dbTableDescriptor> describe(const StoredTable& table, std::vector<Builder::Reference>& references) {
  Builder builder(table);
  dbFieldDescriptor* columns = builder.columns();
  size_t objectSize = placeMembers(columns);
  std::unique_ptr<dbTableDescriptor> desc;
  try {
    desc = std::make_unique<dbTableDescriptor>(intern(table.name), columns);
  } catch (const dbException&) {
    throw std::string("table " + table.name + ": the fields break a layout rule");
  }
  desc->objectSize = objectSize;
  std::string why = mismatch(*desc, table);
  if (!why.empty()) throw why;
  const StoredField* f = table.fields.data();
  for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextInTable, f++) {
    fd->hashIndex = f->hashTable;
    fd->treeIndex = f->tTree;
    // The stored layout as the former one: rowFits measures rows through it.
    fd->formerType = fd->storedType;
    fd->formerOffset = fd->storedOffset;
    fd->formerSize = fd->storedSize;
  }
  references.insert(references.end(), builder.references.begin(), builder.references.end());
  return desc;
}

}  // namespace

// ---- dbStoredTables

dbStoredTables::~dbStoredTables() {
  for (dbTableDescriptor* t : list) delete t;
}

dbTableDescriptor* dbStoredTables::find(const std::string& name) const {
  for (dbTableDescriptor* t : list) {
    if (name == t->name) return t;
  }
  return nullptr;
}

bool dbStoredTables::load(dbDatabase& db, std::string& error) {
  dbCheck(list.empty());
  if (!db.beginTransaction(dbDatabase::dbSharedLock)) {
    error = "the database file cannot be mapped";
    return false;
  }
  std::vector<StoredTable> stored;
  dbTable metaRecord = *dbTableOf(db.getRow(dbMetaTableId));
  oid_t id = metaRecord.firstRow;
  for (nat4 n = 0; n < metaRecord.nRows && id != 0; n++) {
    stored.push_back(readTable(db, id));
    id = reinterpret_cast<dbRecord*>(db.getRow(id))->next;
  }

  std::vector<std::unique_ptr<dbTableDescriptor>> built;
  std::vector<Builder::Reference> references;
  try {
    for (const StoredTable& table : stored) built.push_back(describe(table, references));
  } catch (const std::string& why) {
    error = why;
    return false;
  }
  for (const Builder::Reference& r : references) {
    for (auto& t : built) {
      if (r.target == t->name) r.field->targetTable = t.get();
    }
  }
  for (size_t i = 0; i < built.size(); i++) {
    db.linkTable(built[i].get(), stored[i].id);
    list.push_back(built[i].release());
  }
  for (dbTableDescriptor* t : list) t->resolveInverseReferences(&db);
  return true;
}

bool dbStoredTables::rowFits(const dbTableDescriptor& table, const byte* row) {
  nat4 size = reinterpret_cast<const dbRecord*>(row)->size;
  return size >= table.storedFixedSize && table.columns->convertedSize(row, size, table.storedFixedSize) != 0;
}
