// How the T-tree and the hash index read a record's key for one field and
// compare two keys. Keys are never copied: they are read in place from the
// stored record, which stays valid only until the next allocation.
#pragma once

#include <cstring>

#include "engine/exception.h"
#include "engine/field_descriptor.h"
#include "engine/file_header.h"
#include "engine/types.h"

class dbDatabase;
class dbAnyCursor;
class dbExprNode;

// The key of a stored record: for a string the text that the slot's offset
// word names (the slot is [length with NUL][offset from record start]); for
// every other type the size bytes at the field's stored offset. An index may
// be damaged and name a record of another layout: null when the key does not
// lie inside the record, or a text does not end with its NUL.
inline const byte* dbKeyOf(const byte* record, int type, int offs, int size) {
  nat4 recordSize;
  memcpy(&recordSize, record, 4);
  if (type == tpString) {
    nat4 length, textOffset;
    if (nat8(offs) + 8 > recordSize) return nullptr;
    memcpy(&length, record + offs, 4);
    memcpy(&textOffset, record + offs + 4, 4);
    return dbTextInside(record, recordSize, textOffset, length) ? record + textOffset : nullptr;
  }
  return nat8(offs) + nat8(size) <= recordSize ? record + offs : nullptr;
}

// dbKeyOf for record oid read through db: a record that is no record, or
// whose key lies outside it, is reported as damage of the file.
const byte* dbStoredKey(dbDatabase* db, oid_t oid, int type, int offs, int size);

// Negative, 0 or positive as key a sorts before, with or after key b. Reals
// that are not numbers sort first and equal each other; an unknown type
// fails the internal consistency check.
int dbCompareKeys(int type, const void* a, const void* b, size_t size, dbMemberCompare comparator);

// Gives the record to the cursor when there is no condition or the record
// satisfies it; false when the cursor's add asks to stop.
bool dbHandToCursor(dbDatabase* db, dbAnyCursor* cursor, dbExprNode* condition, oid_t record);
