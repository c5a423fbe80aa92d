/*
 * Implements the torvik_db commands over an open ShellDatabase. tables and schema read the table
 * descriptors and each table's own record. rows runs an optional condition through a cursor and
 * hands each decoded row to RowWriter. stat walks the object index and the index structures. check
 * hands the path to the integrity checker. Tabular output goes through textTable, and each command
 * returns one of the ExitStatus values.
 */
#include "tools/db/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <cstring>
#include <vector>

#include "engine/hash_table.h"
#include "engine/integrity_check.h"
#include "engine/query/cursor.h"
#include "engine/query/index_search.h"
#include "engine/query/query.h"
#include "engine/stored_tables.h"
#include "engine/table_record.h"
#include "engine/ttree.h"
#include "wrapper/code_page.h"

namespace {

// names is indexed by the type code, so its order has to follow the codes from 0 up to tpArray.
// Structure and raw binary lie outside that range and are named separately; any other code shows
// as "?".
const char* typeName(int type) {
  static const char* const names[] = {"bool",   "int1",      "int2",  "int4", "int8", "real4", "real8",
                                      "string", "reference", "array"};
  if (type >= 0 && type <= tpArray) return names[type];
  return type == tpStructure ? "structure" : type == tpRawBinary ? "raw" : "?";
}

// Empty for an unindexed field, so callers can skip it; a field with both indices gives "hash,
// T-tree".
std::string indexKinds(const dbFieldDescriptor* fd) {
  std::string kinds;
  if (fd->hashIndex != 0) kinds = "hash";
  if (fd->treeIndex != 0) kinds += kinds.empty() ? "T-tree" : ", T-tree";
  return kinds;
}

// A table's counters (nRows, nColumns) live in the record stored under its tableId, not in the
// descriptor.
const dbTable& tableRecord(ShellDatabase& db, const dbTableDescriptor& table) {
  return *dbTableOf(db.getRow(table.tableId));
}

// A cursor that moves without fetching, so that every row is measured
// before the codec reads it.
class RowCursor : public dbAnyCursor {
 public:
  // With fetchOnMove off, gotoFirst and gotoNext only position the cursor. rowsCommand calls fetch
  // itself, after rowFits has accepted the stored row, so a row that does not fit its table is
  // never decoded into object.
  RowCursor(dbTableDescriptor& table, byte* object) : dbAnyCursor(table, dbViewOnly, object) { fetchOnMove = false; }
};

// The error of a condition that did not compile, with a mark under its
// position (counted in the code page's bytes of text).
std::string conditionError(const ShellDatabase& db, const std::string& text) {
  // The position comes from the database's last query error, so this is only meaningful right
  // after a failed select.
  std::string err = "condition: " + db.getQueryError() + " at position " + std::to_string(db.getQueryErrorPosition()) + "\n";
  // The position is where the scan of the offending token began: the mark goes
  // under the token itself.
  size_t pos = static_cast<size_t>(db.getQueryErrorPosition());
  while (pos < text.size() && text[pos] == ' ') pos++;
  // The mark is drawn only for one-line text, where a column under the text can be lined up. The
  // prefix is converted to UTF-8 first and measured in display columns, because the position
  // counts code page bytes. For "age  >> 3" with position 3, pos moves past the two spaces to 5,
  // so five spaces after the indent put the caret under the first '>'.
  if (text.find('\n') == std::string::npos && pos <= text.size()) {
    err += "  " + codePage::toUtf8(text) + "\n  " + std::string(displayWidth(codePage::toUtf8(text.substr(0, pos))), ' ') + "^\n";
  }
  return err;
}

// Reads this thread's counters, which rowsCommand clears before the select, so they cover only
// that one query. Sequential and parallel scans are summed into one figure.
std::string selectStatistics() {
  const dbSelectStatistics& s = dbSelectStatistics::ofThisThread();
  return "hash searches " + std::to_string(s.hashSearches) + ", T-tree searches " + std::to_string(s.treeSearches) +
         ", T-tree walks " + std::to_string(s.treeTraversals) + ", sequential scans " +
         std::to_string(s.sequentialScans + s.parallelScans) + ", sorts " + std::to_string(s.sorts) + ", probes " +
         std::to_string(s.probes) + "\n";
}

}  // namespace

// Lists one line per table; its indices cell joins each indexed field path and its kinds with ";
// ". The rows and fixed-size columns are right-aligned.
int tablesCommand(ShellDatabase& db, std::string& out) {
  std::vector<std::vector<std::string>> grid{{"table", "rows", "fixed size", "indices"}};
  for (dbTableDescriptor* t : db.tables().tables()) {
    std::string indices;
    for (const dbFieldDescriptor* fd = t->firstField; fd != nullptr; fd = fd->nextInTable) {
      std::string kinds = indexKinds(fd);
      if (!kinds.empty()) indices += (indices.empty() ? "" : "; ") + fd->path + " (" + kinds + ")";
    }
    grid.push_back({t->name, std::to_string(tableRecord(db, *t).nRows), std::to_string(t->storedFixedSize), indices});
  }
  out = textTable(grid, {false, true, true, false});
  return exitOk;
}

// An empty name selects every table. An unknown name returns exitBadRequest and leaves out
// untouched.
int schemaCommand(ShellDatabase& db, const std::string& name, std::string& out, std::string& err) {
  std::vector<dbTableDescriptor*> tables = db.tables().tables();
  if (!name.empty()) {
    dbTableDescriptor* t = db.tables().find(name);
    if (t == nullptr) {
      err = "unknown table '" + name + "' ('tables' lists the tables)\n";
      return exitBadRequest;
    }
    tables = {t};
  }
  for (dbTableDescriptor* t : tables) {
    // out is empty only before the first table, so a blank line separates each later table from
    // the one before.
    if (!out.empty()) out += "\n";
    const dbTable& rec = tableRecord(db, *t);
    out += "table " + std::string(t->name) + ": " + std::to_string(rec.nRows) + " rows, fixed size " +
           std::to_string(t->storedFixedSize) + ", " + std::to_string(rec.nColumns) + " columns, " +
           std::to_string(t->fieldCount) + " fields\n";
    std::vector<std::vector<std::string>> grid{{"field", "type", "offset", "size", "index", "references", "inverse"}};
    for (const dbFieldDescriptor* fd = t->firstField; fd != nullptr; fd = fd->nextInTable) {
      // The references column names the target table of reference fields, and the inverse column
      // the inverse member's name; both are blank for other fields.
      grid.push_back({fd->path, typeName(fd->storedType), std::to_string(fd->storedOffset), std::to_string(fd->storedSize),
                      indexKinds(fd), fd->targetTable != nullptr ? fd->targetTable->name : "",
                      fd->inverseName != nullptr ? fd->inverseName : ""});
    }
    out += textTable(grid, {false, false, true, true, false, false, false});
  }
  return exitOk;
}

// dump (condition null) selects all rows; select compiles the condition, with an optional order by
// and limit. Rows are then walked in cursor order, checked against the table layout, fetched and
// handed to RowWriter, which renders them all at the end.
int rowsCommand(ShellDatabase& db, const std::string& name, const std::string* condition, const RowOptions& options,
                std::string& out, std::string& err) {
  dbTableDescriptor* table = db.tables().find(name);
  if (table == nullptr) {
    err = "unknown table '" + name + "' ('tables' lists the tables)\n";
    return exitBadRequest;
  }
  dbStoredObject object(*table);
  RowCursor cursor(*table, object.data());
  nat4 count;
  if (condition == nullptr) {
    // With no condition, setMaxRecords is never called, and the limit is applied only by trimming
    // count below.
    count = static_cast<nat4>(cursor.select());
  } else {
    // Conditions are written in UTF-8, as the output is; their texts are
    // compared with the stored ones in the code page.
    std::string text = codePage::fromUtf8(*condition);
    // The order-by clause is appended to the condition, so both are compiled as one query text and
    // an error position can fall in either part.
    if (!options.orderBy.empty()) text += " order by " + codePage::fromUtf8(options.orderBy);
    // The limit is clamped to defaultMaxRecords before the cast, so a limit such as 10000000000
    // does not wrap around in nat4.
    if (options.limit >= 0) cursor.setMaxRecords(static_cast<nat4>(std::min<long long>(options.limit, dbAnyCursor::defaultMaxRecords)));
    // Both the statistics and the query error are reset first, so what is reported afterwards
    // belongs to this query alone.
    dbSelectStatistics::ofThisThread().clear();
    db.clearQueryError();
    dbQuery query(text.c_str());
    count = static_cast<nat4>(cursor.select(query, dbViewOnly));
    // The error is looked up only after select, the call that runs the query. On failure no rows
    // are written and err carries the marked condition.
    if (db.hasQueryError()) {
      err = conditionError(db, text);
      return exitBadRequest;
    }
    // Statistics go to err rather than out, so out holds only the rendered rows in any format.
    if (options.statistics) err += selectStatistics();
  }
  // count is trimmed to the limit in both branches; for example, limit 10 with 25 selected rows
  // writes 10. limit is known to be non-negative here, so the unsigned cast is exact.
  if (options.limit >= 0 && static_cast<unsigned long long>(options.limit) < count) count = static_cast<nat4>(options.limit);
  RowWriter writer(*table, options.format);
  int status = exitOk;
  bool more = cursor.gotoFirst();
  // The loop stops at count or when the cursor runs out, whichever comes first.
  for (nat4 i = 0; i < count && more; i++, more = cursor.gotoNext()) {
    // A row that does not fit the table layout is reported and skipped, but still counts toward
    // count. The remaining rows are written, and the status becomes exitDamaged.
    if (!dbStoredTables::rowFits(*table, db.getRow(cursor.currentId()))) {
      err += "row " + std::to_string(cursor.currentId()) + " does not fit the layout of its table; left out ('check' tells more)\n";
      status = exitDamaged;
      continue;
    }
    cursor.fetch();
    writer.add(cursor.currentId(), object.data());
  }
  // Output is built only after every row is in, because RowWriter chooses how a byte column is
  // shown from all its rows.
  out = writer.finish();
  return status;
}

// Walks each identifier of the current object index once, tallying free identifiers, objects by
// kind, and space used according to the bitmap pages. It then adds the file details and a table of
// per-index statistics. path is only used with stat(2) for the size on disk.
int statCommand(ShellDatabase& db, const std::string& path, std::string& out) {
  const dbFileHeader& header = *db.getHeader();
  const oid_t* index = db.getCurrentIndex();
  nat4 indexSize = db.getCurrentIndexSize();
  nat8 usedBytes = 0;
  nat4 freeIds = 0;
  nat4 byKind[8] = {};
  for (oid_t oid = 0; oid < indexSize; oid++) {
    nat4 entry = index[oid];
    if (dbIsFreeEntry(entry)) {
      // Identifier 0 is never counted as free, even when its entry is marked free.
      freeIds += oid != 0;
      continue;
    }
    // The kind is the entry's flag bits; the marker constants read the matching counts back out of
    // byKind.
    byKind[entry & dbFlagsMask] += 1;
    if (oid >= dbBitmapId && oid < dbFirstUserId) {
      const byte* page = db.get(oid);
      // In a bitmap page each set bit marks one allocation quantum in use. Summing popcount over
      // each 8-byte word and multiplying by the quantum gives used bytes; a word with 3 set bits
      // adds 3 * dbAllocationQuantum.
      for (nat4 i = 0; i < dbPageSize; i += 8) usedBytes += std::popcount(readAt<nat8>(page + i)) * dbAllocationQuantum;
    }
  }
  nat4 bitmapPages = 0;
  // The upper bound also checks indexSize, so a short index is not read past its end.
  for (oid_t oid = dbBitmapId; oid < dbFirstUserId && oid < indexSize; oid++) bitmapPages += !dbIsFreeEntry(index[oid]);
  nat8 rows = 0;
  for (dbTableDescriptor* t : db.tables().tables()) rows += tableRecord(db, *t).nRows;
  struct stat st;
  // A file that cannot be stat'ed is shown as 0 bytes rather than failing the command.
  nat8 diskSize = stat(path.c_str(), &st) == 0 ? static_cast<nat8>(st.st_size) : 0;

  std::vector<std::pair<std::string, std::string>> grid{{"file", path}};
  if (db.readsCopy()) grid.push_back({"read from", "a recovered copy: the file was not closed cleanly"});
  grid.push_back({"file size", std::to_string(diskSize) + " bytes"});
  grid.push_back({"used space", std::to_string(usedBytes) + " bytes"});
  // Clamped at zero so that used space larger than the header's file size cannot wrap the unsigned
  // subtraction.
  grid.push_back({"free space", std::to_string(header.fileSize > usedBytes ? header.fileSize - usedBytes : 0) + " bytes"});
  grid.push_back({"current root", std::to_string(header.currentRoot)});
  grid.push_back({"closed cleanly", header.dirty ? "no" : "yes"});
  grid.push_back({"transaction", std::to_string(db.getMonitor()->transactionId)});
  grid.push_back({"open handles", std::to_string(db.getUserCount())});
  grid.push_back({"identifiers", std::to_string(indexSize) + " handed out, " + std::to_string(freeIds) + " free"});
  grid.push_back({"tables", std::to_string(db.tables().tables().size())});
  grid.push_back({"records", std::to_string(byKind[dbRecordMarker]) + " (" + std::to_string(rows) + " rows, " +
                                 std::to_string(db.tables().tables().size() + 1) + " table records)"});
  // Hash bucket pages are not counted directly; they are whatever page objects are left once the
  // bitmap pages are taken away.
  grid.push_back({"pages", std::to_string(byKind[dbPageObjectMarker]) + " (" + std::to_string(bitmapPages) +
                               " bitmap pages, " + std::to_string(byKind[dbPageObjectMarker] - bitmapPages) +
                               " hash bucket pages)"});
  grid.push_back({"T-tree headers", std::to_string(byKind[dbTtreeMarker])});
  grid.push_back({"T-tree nodes", std::to_string(byKind[dbTtreeNodeMarker])});
  grid.push_back({"hash headers", std::to_string(byKind[dbHashTableMarker])});
  grid.push_back({"hash items", std::to_string(byKind[dbHashTableItemMarker])});
  size_t width = 0;
  // The key column is as wide as the longest key, plus two spaces before each value.
  for (const auto& [key, value] : grid) width = std::max(width, key.size());
  for (const auto& [key, value] : grid) out += key + std::string(width + 2 - key.size(), ' ') + value + "\n";

  // Gets one line per T-tree and per hash index; cells that do not apply to that kind are left
  // blank.
  std::vector<std::vector<std::string>> indices{{"index", "kind", "depth", "nodes", "buckets", "used", "items", "longest chain"}};
  for (dbTableDescriptor* t : db.tables().tables()) {
    for (const dbFieldDescriptor* fd = t->firstField; fd != nullptr; fd = fd->nextInTable) {
      std::string field = std::string(t->name) + "." + fd->path;
      if (fd->treeIndex != 0) {
        dbTtreeStatistics s = dbTtree::statistics(&db, fd->treeIndex);
        // A structure the statistics call marks as broken is labelled damaged, and the command
        // still returns exitOk; finding damage is left to check.
        indices.push_back({field, s.broken ? "T-tree (damaged)" : "T-tree", std::to_string(s.depth),
                           std::to_string(s.nodes), "", "", std::to_string(s.items), ""});
      }
      if (fd->hashIndex != 0) {
        dbHashTableStatistics s = dbHashTable::statistics(&db, fd->hashIndex);
        indices.push_back({field, s.broken ? "hash (damaged)" : "hash", "", "", std::to_string(s.buckets),
                           std::to_string(s.usedBuckets), std::to_string(s.items), std::to_string(s.longestChain)});
      }
    }
  }
  // The grid always holds its header, so a size above 1 means at least one index exists; otherwise
  // the section is left out.
  if (indices.size() > 1) out += "\n" + textTable(indices, {false, false, true, true, true, true, true, true});
  return exitOk;
}

// Works from the path alone, not an open handle. The report's clean() alone decides between exitOk
// and exitDamaged.
int checkCommand(const std::string& path, std::string& out) {
  dbIntegrityReport report = dbCheckFile(path.c_str());
  out = report.summary();
  return report.clean() ? exitOk : exitDamaged;
}
