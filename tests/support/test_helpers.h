// Small helpers that many engine tests share.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/query/cursor.h"
#include "engine/symbol_table.h"

// The number an environment variable sets, or fallback when it is unset or empty.
inline int envNumber(const char* name, int fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? atoi(value) : fallback;
}

// The whole contents of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// name as the symbol table holds it: names are compared by pointer.
inline const char* interned(const char* name) {
  dbSymbolTable::add(name, 0, true);
  return name;
}

// The identifiers a cursor received, in the order received.
inline std::vector<oid_t> selected(dbAnyCursor& cursor) {
  std::vector<oid_t> oids;
  for (auto* seg = cursor.getSelection().first; seg != nullptr; seg = seg->next) {
    oids.insert(oids.end(), seg->rows, seg->rows + seg->count);
  }
  return oids;
}
