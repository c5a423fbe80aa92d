// Table descriptors made at run time from the stored table definitions of an
// open database (the metatable and its table records), for a program that
// declares no tables, such as the torvik_db shell.
//
// Every stored field entry becomes a field descriptor of the stored type, and
// the table is laid out by the layout of declared tables (table_descriptor.h).
// The stored offsets, sizes, flags and index lists therefore come out as a
// declaration of the same layout gives them, and the descriptors serve the
// query compiler, the selection and its indices, and the record codec as a
// declared table does. A definition that the layout does not reproduce field
// by field is refused rather than read differently. Method members are not
// stored, so a run-time table has none.
//
// Objects of a run-time table are plain memory laid out by the descriptors'
// memberOffset, each member in its natural alignment, in description order:
// scalars as themselves, references as oid_t, strings as `const char*`,
// structures in place, arrays as dbStoredArray. dbStoredObject holds one.
#pragma once

#include <string>
#include <vector>

#include "engine/array.h"
#include "engine/field_descriptor.h"
#include "engine/table_descriptor.h"
#include "engine/types.h"

class dbDatabase;

// The member form of an array in an object of a run-time table: the array and
// the descriptor of its element, which the array function needs to make and
// release elements.
class dbStoredArray : public dbAnyArray {
 public:
  explicit dbStoredArray(const dbFieldDescriptor* element) : element(element) {}
  ~dbStoredArray() { release(); }

  const dbFieldDescriptor* getElement() const { return element; }
  // The array function (dbArrayResize) of every run-time array member.
  static void arrayResize(dbAnyArray* array, void* items, size_t count);

 private:
  void release();
  const dbFieldDescriptor* element;
};

// An object of a run-time table, ready for the record codec to fetch into.
class dbStoredObject {
 public:
  explicit dbStoredObject(const dbTableDescriptor& table);
  ~dbStoredObject();
  dbStoredObject(const dbStoredObject&) = delete;
  dbStoredObject& operator=(const dbStoredObject&) = delete;

  byte* data() { return bytes.data(); }
  const byte* data() const { return bytes.data(); }

  // Makes the members of ring in object usable (arrays empty), and releases
  // what they own. Also used for the elements of run-time arrays.
  static void construct(const dbFieldDescriptor* ring, byte* object);
  static void destroy(const dbFieldDescriptor* ring, byte* object);

 private:
  const dbTableDescriptor& table;
  std::vector<byte> bytes;
};

class dbStoredTables {
 public:
  dbStoredTables() = default;
  // The database must have been closed (close unbinds the descriptors).
  ~dbStoredTables();
  dbStoredTables(const dbStoredTables&) = delete;
  dbStoredTables& operator=(const dbStoredTables&) = delete;

  // Builds a descriptor for every table record of db,
  // checks each against its stored definition, and binds them all to db. Runs
  // in the calling thread's transaction, begun for reading when none runs;
  // the caller ends it. False, with nothing bound and the reason in error,
  // when a definition does not parse or the layout does not reproduce it.
  bool load(dbDatabase& db, std::string& error);

  // The tables of the file, in the order of the metatable's row list. The
  // metatable itself is not one of them: its definition gives the texts of
  // the field entries offsets from the record start, as the record codec
  // reads every text, while they are stored from the start of their entry.
  const std::vector<dbTableDescriptor*>& tables() const { return list; }
  // The table of that name, or null.
  dbTableDescriptor* find(const std::string& name) const;

  // Whether the stored row fits its table's layout: every slot, text and
  // array inside the row's size, every text terminated. A row that does not
  // must not be fetched.
  static bool rowFits(const dbTableDescriptor& table, const byte* row);

 private:
  std::vector<dbTableDescriptor*> list;
};
