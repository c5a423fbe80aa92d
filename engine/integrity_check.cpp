#include "engine/integrity_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "engine/exception.h"
#include "engine/field_descriptor.h"
#include "engine/file_header.h"
#include "engine/hash_table.h"
#include "engine/index_key.h"
#include "engine/table_record.h"
#include "engine/ttree.h"

bool dbIntegrityReport::has(dbDamage kind) const {
  return std::any_of(issues.begin(), issues.end(), [kind](const dbIntegrityIssue& i) { return i.kind == kind; });
}

void dbIntegrityReport::add(dbDamage kind, std::string text) {
  if (issues.size() < maxIssues) issues.push_back({kind, std::move(text)});
  issueCount += 1;
}

std::string dbIntegrityReport::summary() const {
  static const char* const kinds[] = {"header", "entry", "unmarked", "overlap", "leaked",
                                      "free list", "table", "row list", "t-tree", "hash"};
  std::string s = std::to_string(objects) + " objects, " + std::to_string(tables) + " tables, " +
                  std::to_string(rows) + " rows, " + std::to_string(leakedBytes) + " bytes leaked\n";
  for (const dbIntegrityIssue& i : issues) s += std::string(kinds[static_cast<int>(i.kind)]) + ": " + i.text + "\n";
  if (issueCount > issues.size()) s += std::to_string(issueCount - issues.size()) + " more issues\n";
  s += clean() ? "clean\n" : std::to_string(issueCount) + " issues\n";
  return s;
}

const char* dbTableRecordFault(const byte* rec, size_t size) {
  if (size < sizeof(dbTable)) return "shorter than a table record";
  dbTable t;
  memcpy(&t, rec, sizeof t);
  if (!dbTextInside(rec, size, t.name.offs, t.name.size)) return "name outside the record";
  if (t.fields.offs != sizeof(dbTable) || nat8(t.fields.size) * sizeof(dbField) > size - sizeof(dbTable)) {
    return "field entries outside the record";
  }
  for (nat4 i = 0; i < t.fields.size; i++) {
    nat8 at = sizeof(dbTable) + nat8(i) * sizeof(dbField);
    dbField f;
    memcpy(&f, rec + at, sizeof f);
    if (!dbTextInside(rec, size, at + f.name.offs, f.name.size) ||
        !dbTextInside(rec, size, at + f.tableName.offs, f.tableName.size) ||
        !dbTextInside(rec, size, at + f.inverse.offs, f.inverse.size)) {
      return "texts of a field entry outside the record";
    }
    if (f.type > tpArray && f.type != tpStructure && f.type != tpRawBinary && f.type != tpAbsent) {
      return "a field entry of unknown type";
    }
  }
  return nullptr;
}

namespace {

std::string str(nat8 v) { return std::to_string(v); }

struct Span {
  nat8 offs;
  nat8 size;
  oid_t oid;  // 0 for the header page and the index arrays
};

struct Field {
  std::string name;
  nat4 type, offset, size;
  oid_t hashTable, tTree;
};

struct Table {
  oid_t oid;
  std::string name;
  nat4 fixedSize, nRows;
  oid_t firstRow, lastRow;
  std::vector<Field> fields;
};

// A key read from a row: its bytes and their count (texts without the NUL).
struct Key {
  const byte* bytes;
  size_t length;
};

class Checker {
 public:
  Checker(const byte* image, size_t size, dbIntegrityReport& report) : base(image), fileSize(size), r(report) {}

  // Without indices, the part the open of a recovered file runs: the
  // tables' row lists are walked, but not the T-trees and hash tables.
  void run(bool withIndices) {
    if (!checkHeader()) return;
    checkRootsAgree();
    checkSpace(!withIndices);
    checkFreeList();
    checkTables(withIndices);
  }
  // The space and what hands it out only (dbCheckSpace).
  void runSpace() {
    if (!checkHeader()) return;
    checkRootsAgree();
    checkSpace(false);
    checkFreeList();
  }

 private:
  const byte* base;
  size_t fileSize;
  dbIntegrityReport& r;
  const dbFileHeader* header = nullptr;
  const oid_t* index = nullptr;
  nat4 used = 0;  // identifiers below this are examined
  std::vector<Span> fixedSpans;     // the header page and the committed root's index arrays
  std::vector<nat4> bitmapOffsets;  // file offset of bitmap page k
  nat8 quanta = 0;                  // allocation quanta in the file
  std::vector<nat8> covered;        // a bit per quantum that an object or fixed span holds

  bool inFile(nat8 offs, nat8 size) const { return offs <= fileSize && size <= fileSize - offs; }

  nat4 word(nat8 offs) const {
    nat4 v;
    memcpy(&v, base + offs, 4);
    return v;
  }

  nat4 entry(oid_t oid) const { return oid < used ? index[oid] : dbFreeHandleMarker; }

  // The object of oid when its entry is used, has the marker and lies in the file.
  const byte* object(oid_t oid, nat4 marker) const {
    nat4 e = entry(oid);
    if (dbIsFreeEntry(e) || (e & dbFlagsMask) != marker || e % dbAllocationQuantum != marker) return nullptr;
    nat8 offs = e - marker;
    nat8 size = marker == dbRecordMarker ? 0 : dbObjectSizeOfMarker[marker];
    if (marker == dbRecordMarker) {
      if (!inFile(offs, sizeof(dbRecord))) return nullptr;
      size = word(offs);
      if (size < sizeof(dbRecord)) return nullptr;
    }
    return inFile(offs, size) ? base + offs : nullptr;
  }

  nat4 recordSize(const byte* rec) const { return word(rec - base); }

  bool rootSane(const dbFileHeader::Root& root, bool committed) {
    bool ok = root.indexOffset % dbAllocationQuantum == 0 && root.shadowIndexOffset % dbAllocationQuantum == 0 &&
              root.indexOffset >= dbPageSize && root.shadowIndexOffset >= dbPageSize &&
              inFile(root.indexOffset, nat8(root.indexSize) * 4) &&
              inFile(root.shadowIndexOffset, nat8(root.shadowIndexSize) * 4) && root.indexUsed >= dbFirstUserId &&
              root.indexUsed <= root.indexSize && root.freeIdList < root.indexUsed;
    if (committed) ok = ok && root.indexUsed <= root.shadowIndexSize && root.indexOffset != root.shadowIndexOffset;
    return ok;
  }

  bool checkHeader() {
    if (fileSize < dbPageSize) {
      r.add(dbDamage::header, "file of " + str(fileSize) + " bytes is shorter than its header page");
      return false;
    }
    header = reinterpret_cast<const dbFileHeader*>(base);
    if (header->initialized != 1) {
      r.add(dbDamage::header, "file is not initialised");
      return false;
    }
    if (header->currentRoot > 1) {
      r.add(dbDamage::header, "current root " + str(header->currentRoot));
      return false;
    }
    if (!header->dirty && header->fileSize != fileSize) {
      r.add(dbDamage::header, "header names " + str(header->fileSize) + " bytes, file has " + str(fileSize));
    }
    const dbFileHeader::Root& committed = header->root[header->currentRoot];
    const dbFileHeader::Root& working = header->root[1 - header->currentRoot];
    if (!rootSane(working, false)) r.add(dbDamage::header, "working root is insane");
    if (!header->dirty && !dbRootsMirror(committed, working)) {
      r.add(dbDamage::header, "working root does not name the committed root's array as its shadow");
    }
    if (!rootSane(committed, true)) {
      r.add(dbDamage::header, "committed root is insane");
      return false;
    }
    index = reinterpret_cast<const oid_t*>(base + committed.indexOffset);
    used = committed.indexUsed;
    fixedSpans.push_back({0, dbPageSize, 0});
    auto roundUp = [](nat8 n) { return (n + dbAllocationQuantum - 1) / dbAllocationQuantum * dbAllocationQuantum; };
    fixedSpans.push_back({committed.indexOffset, roundUp(nat8(committed.indexSize) * 4), 0});
    fixedSpans.push_back({committed.shadowIndexOffset, roundUp(nat8(committed.shadowIndexSize) * 4), 0});
    return true;
  }

  // In a file that was closed cleanly the working root's array is a copy of
  // the committed one: an entry that differs would have the next commit free
  // the committed object's space as garbage while the working entry still
  // names it.
  void checkRootsAgree() {
    const dbFileHeader::Root& root = header->root[1 - header->currentRoot];
    // A working root that is insane or no mirror was reported with the header.
    if (header->dirty || !inFile(root.indexOffset, nat8(used) * sizeof(oid_t))) return;
    const oid_t* working = reinterpret_cast<const oid_t*>(base + root.indexOffset);
    if (memcmp(working, index, nat8(used) * sizeof(oid_t)) == 0) return;
    for (oid_t oid = 0; oid < used; oid++) {
      if (working[oid] != index[oid]) {
        r.add(dbDamage::entry, "object " + str(oid) + " has another entry in the working root than in the committed one");
      }
    }
  }

  // Calls found(span) for every used entry of the committed index that names
  // a sound object, and reports the others when report is set.
  template <class Found>
  void forEachObject(bool report, Found found) {
    bool bitmapsEnded = false;
    constexpr oid_t ahead = 16;  // the size words are scattered: their misses are overlapped
    for (oid_t oid = 1; oid < used; oid++) {
      if (oid + ahead < used) {
        nat8 next = index[oid + ahead] & ~nat8(dbFlagsMask);
        if (next < fileSize) __builtin_prefetch(base + next);
      }
      nat4 e = index[oid];
      bool isBitmap = oid >= dbBitmapId && oid < dbFirstUserId;
      if (dbIsFreeEntry(e)) {
        bitmapsEnded = bitmapsEnded || isBitmap;
        continue;
      }
      if (report) r.objects += 1;
      nat4 marker = e & dbFlagsMask;
      nat8 offs = e - marker;
      enum { sound, offGrid, badMarker, badRecordSize, outside } fault = sound;
      nat8 size = 0;
      if (e % dbAllocationQuantum != marker) {
        fault = offGrid;
      } else if (marker >= 6 || (oid == dbMetaTableId && marker != dbRecordMarker) ||
                 (isBitmap && (marker != dbPageObjectMarker || bitmapsEnded))) {
        fault = badMarker;
      } else {
        size = marker != dbRecordMarker ? dbObjectSizeOfMarker[marker] : inFile(offs, 4) ? word(offs) : 0;
        if (marker == dbRecordMarker && inFile(offs, 4) && size < sizeof(dbRecord)) {
          fault = badRecordSize;
        } else if (offs < dbPageSize || size == 0 || !inFile(offs, size)) {
          fault = outside;
        }
      }
      if (fault == sound) {
        found(Span{offs, (size + dbAllocationQuantum - 1) / dbAllocationQuantum * dbAllocationQuantum, oid});
        if (isBitmap && bitmapOffsets.size() == oid - dbBitmapId) bitmapOffsets.push_back(static_cast<nat4>(offs));
        continue;
      }
      if (!report) continue;
      std::string what = "object " + str(oid);
      switch (fault) {
        case offGrid: r.add(dbDamage::entry, what + " at " + str(offs) + " is off the 16-byte grid"); break;
        case badMarker: r.add(dbDamage::entry, what + " has marker " + str(marker)); break;
        case badRecordSize: r.add(dbDamage::entry, what + " is a record of size " + str(size)); break;
        default: r.add(dbDamage::entry, what + " at " + str(offs) + " of " + str(size) + " bytes lies outside the file");
      }
    }
  }

  // Calls each(word, mask) for the 64-quantum words that the quanta of s
  // within the file fall into, mask selecting its quanta in the word.
  template <class Each>
  void forEachWord(const Span& s, Each each) const {
    nat8 q = s.offs / dbAllocationQuantum, end = std::min<nat8>((s.offs + s.size) / dbAllocationQuantum, quanta);
    while (q < end) {
      nat8 upto = std::min(end, (q | 63) + 1);
      nat8 mask = (upto - q == 64 ? ~nat8(0) : ((nat8(1) << (upto - q)) - 1)) << (q % 64);
      if (!each(q / 64, mask)) return;
      q = upto;
    }
  }

  // Marks the quanta of s in covered; quanta it finds marked already belong
  // to another object.
  bool claim(const Span& s) {
    bool overlaps = false;
    forEachWord(s, [&](nat8 w, nat8 mask) {
      overlaps = overlaps || (covered[w] & mask) != 0;
      covered[w] |= mask;
      return true;
    });
    return overlaps;
  }

  // The first span other than s (the header page, an index array or an
  // object) that shares space with s; only looked for when an issue is kept.
  Span sharer(const Span& s) {
    auto meets = [&s](const Span& t) { return t.oid != s.oid && t.offs < s.offs + s.size && s.offs < t.offs + t.size; };
    for (const Span& t : fixedSpans) {
      if (meets(t)) return t;
    }
    Span other{0, 0, 0};
    forEachObject(false, [&](const Span& t) {
      if (other.size == 0 && meets(t)) other = t;
    });
    return other;
  }

  // The bitmaps' word of quanta w * 64 to w * 64 + 63 (a bitmap page holds
  // whole words); none marked beyond the bitmap pages.
  nat8 marks(nat8 w) const {
    nat8 page = w * 64 / dbQuantaPerBitmapPage;
    if (page >= bitmapOffsets.size()) return 0;
    nat8 bits;
    memcpy(&bits, base + bitmapOffsets[page] + (w * 64 % dbQuantaPerBitmapPage) / 8, 8);
    return bits;
  }

  bool allMarked(const Span& s) const {
    bool all = true;
    forEachWord(s, [&](nat8 w, nat8 mask) { return all = (marks(w) & mask) == mask; });
    return all;
  }

  // One pass over the index: every object must lie in the file, apart from
  // the others, in space its bitmap marks used, and with links set each row
  // must agree with its neighbours; then every used mark must belong to an
  // object. Linear in the objects and the file's size.
  void checkSpace(bool links) {
    quanta = (fileSize + dbAllocationQuantum - 1) / dbAllocationQuantum;
    covered.assign((quanta + 63) / 64, 0);
    auto overlaps = [this](const Span& s) {
      std::string text;
      if (r.issues.size() < dbIntegrityReport::maxIssues) {
        Span t = sharer(s);
        text = "object " + str(s.oid) + " at " + str(s.offs) + " overlaps object " + str(t.oid) + " at " + str(t.offs);
      }
      r.add(dbDamage::overlap, text);
    };
    auto place = [&](const Span& s) {
      if (claim(s)) overlaps(s);
    };
    // The bitmap pages are the first objects: the marks of the spans met
    // before them are tested once the first user object is reached.
    std::vector<Span> early = fixedSpans;
    auto checkMarks = [this](const Span& s) {
      if (!allMarked(s)) r.add(dbDamage::unmarked, "space of object " + str(s.oid) + " at " + str(s.offs) + " is not marked");
    };
    auto testEarly = [&] {
      for (const Span& s : early) checkMarks(s);
      early.clear();
    };
    for (const Span& s : fixedSpans) place(s);
    forEachObject(true, [&](const Span& s) {
      if (s.oid < dbFirstUserId) {
        place(s);
        early.push_back(s);
        return;
      }
      testEarly();
      // Claimed and tested against the bitmaps in one pass over its words.
      bool shared = false, marked = true;
      forEachWord(s, [&](nat8 w, nat8 mask) {
        shared = shared || (covered[w] & mask) != 0;
        covered[w] |= mask;
        marked = marked && (marks(w) & mask) == mask;
        return true;
      });
      if (shared) overlaps(s);
      if (!marked) checkMarks(s);
      if (links) checkRowLinks(s.oid);
    });
    testEarly();
    nat8 leaked = 0, firstLeak = 0;
    for (nat8 w = 0; w < bitmapOffsets.size() * dbQuantaPerBitmapPage / 64; w++) {
      nat8 stray = marks(w) & ~(w < covered.size() ? covered[w] : 0);  // beyond the file no quantum is held
      if (stray == 0) continue;
      if (leaked == 0) firstLeak = (w * 64 + __builtin_ctzll(stray)) * dbAllocationQuantum;
      leaked += nat8(__builtin_popcountll(stray)) * dbAllocationQuantum;
    }
    if (leaked != 0) {
      r.leakedBytes = leaked;
      r.add(dbDamage::leaked, str(leaked) + " bytes marked used hold no object, the first at " + str(firstLeak));
    }
  }

  // The links of row oid, seen from the record alone: its neighbours must be
  // records that link back to it. The walk of every table's list in
  // checkTables finds the same damage and more.
  void checkRowLinks(oid_t oid) {
    auto header = [this](oid_t row, dbRecord& h) {
      const byte* rec = object(row, dbRecordMarker);
      if (rec != nullptr) memcpy(&h, rec, sizeof h);
      return rec != nullptr;
    };
    dbRecord h, other;
    if (!header(oid, h)) return;
    if ((h.next != 0 && !(header(h.next, other) && other.prev == oid)) ||
        (h.prev != 0 && !(header(h.prev, other) && other.next == oid))) {
      r.add(dbDamage::rowList, "row " + str(oid) + " links to " + str(h.next) + " and back to " + str(h.prev) +
                                   ", which do not link to it");
    }
  }

  void checkFreeList() {
    std::vector<bool> seen(used);
    for (oid_t oid = header->root[header->currentRoot].freeIdList; oid != 0;) {
      if (oid >= used) {
        r.add(dbDamage::freeList, "free identifier " + str(oid) + " was never handed out");
        return;
      }
      if (seen[oid]) {
        r.add(dbDamage::freeList, "free identifier list returns to " + str(oid));
        return;
      }
      seen[oid] = true;
      if (!dbIsFreeEntry(index[oid])) {
        r.add(dbDamage::freeList, "free identifier list runs through used object " + str(oid));
        return;
      }
      oid = index[oid] & ~dbFreeHandleMarker;
    }
  }

  // Keys are compared at the width of their type, so a stored size must match it.
  static bool indexableKey(nat4 type, nat4 size) {
    if (type == tpRawBinary) return size != 0;
    if (type == tpString) return true;  // the key is read through the text's slot
    return type <= tpReference && size == dbStoredSlotSize[type];
  }

  std::optional<Table> parseTable(oid_t oid) {
    const byte* rec = object(oid, dbRecordMarker);
    std::string what = "table record " + str(oid);
    if (rec == nullptr) {
      r.add(dbDamage::table, what + " is not a record");
      return std::nullopt;
    }
    nat4 size = recordSize(rec);
    if (const char* fault = dbTableRecordFault(rec, size)) {
      r.add(dbDamage::table, what + ": " + fault);
      return std::nullopt;
    }
    dbTable t;
    memcpy(&t, rec, sizeof t);
    Table table{oid, reinterpret_cast<const char*>(rec + t.name.offs), t.fixedSize, t.nRows, t.firstRow, t.lastRow, {}};
    what = "table " + table.name;
    if (t.fixedSize < sizeof(dbRecord)) r.add(dbDamage::table, what + ": fixed part of " + str(t.fixedSize) + " bytes");
    for (nat4 i = 0; i < t.fields.size; i++) {
      dbField f;
      memcpy(&f, rec + sizeof(dbTable) + nat8(i) * sizeof(dbField), sizeof f);
      Field field{reinterpret_cast<const char*>(rec + sizeof(dbTable) + nat8(i) * sizeof(dbField) + f.name.offs), f.type,
                  f.offset, f.size, f.hashTable, f.tTree};
      if (f.hashTable != 0 || f.tTree != 0) {
        nat8 slot = f.type == tpString ? 8 : f.size;
        if (!indexableKey(f.type, f.size) || nat8(f.offset) + slot > t.fixedSize) {
          r.add(dbDamage::table, what + "." + field.name + ": indexed field of type " + str(f.type) + " at " +
                                     str(f.offset) + " outside the fixed part");
          field.hashTable = field.tTree = 0;
        }
      }
      table.fields.push_back(std::move(field));
    }
    return table;
  }

  // The rows of a table in list order, when its row list is sound.
  std::optional<std::vector<oid_t>> walkRows(const Table& t) {
    std::vector<oid_t> rows;
    std::vector<bool> seen(used);
    std::string what = "table " + t.name;
    oid_t prev = 0;
    for (oid_t oid = t.firstRow; oid != 0;) {
      if (oid < used && seen[oid]) {
        r.add(dbDamage::rowList, what + ": row list returns to " + str(oid));
        return std::nullopt;
      }
      const byte* rec = object(oid, dbRecordMarker);
      if (rec == nullptr) {
        r.add(dbDamage::rowList, what + ": row " + str(oid) + " after " + str(prev) + " is not a record");
        return std::nullopt;
      }
      seen[oid] = true;
      dbRecord h;
      memcpy(&h, rec, sizeof h);
      if (h.prev != prev) {
        r.add(dbDamage::rowList, what + ": row " + str(oid) + " links back to " + str(h.prev) + ", not " + str(prev));
      }
      if (h.size < t.fixedSize) r.add(dbDamage::rowList, what + ": row " + str(oid) + " is shorter than the fixed part");
      rows.push_back(oid);
      prev = oid;
      // Appending writes the last row's next in place: after a crash it may
      // name a row that was never committed, until recovery clears it.
      if (header->dirty && oid == t.lastRow) break;
      oid = h.next;
    }
    if (prev != t.lastRow) r.add(dbDamage::rowList, what + ": list ends at " + str(prev) + ", lastRow is " + str(t.lastRow));
    if (rows.size() != t.nRows) {
      r.add(dbDamage::rowList, what + ": " + str(rows.size()) + " rows in the list, nRows is " + str(t.nRows));
    }
    return rows;
  }

  void checkTables(bool withIndices) {
    std::optional<Table> meta = parseTable(dbMetaTableId);
    if (!meta) return;
    std::optional<std::vector<oid_t>> tableIds = walkRows(*meta);
    if (!tableIds) return;
    for (oid_t oid : *tableIds) {
      std::optional<Table> t = parseTable(oid);
      if (!t) continue;
      r.tables += 1;
      std::optional<std::vector<oid_t>> rows = walkRows(*t);
      if (!rows) continue;
      r.rows += rows->size();
      if (!withIndices) continue;
      for (const Field& f : t->fields) {
        if (f.tTree != 0) checkTree(*t, f, *rows);
        if (f.hashTable != 0) checkHash(*t, f, *rows);
      }
    }
  }

  std::optional<Key> keyOf(oid_t row, const Field& f) const {
    const byte* rec = object(row, dbRecordMarker);
    if (rec == nullptr) return std::nullopt;
    nat4 size = recordSize(rec);
    if (f.type != tpString) {
      if (nat8(f.offset) + f.size > size) return std::nullopt;
      return Key{rec + f.offset, f.size};
    }
    if (nat8(f.offset) + 8 > size) return std::nullopt;
    nat4 length = word(rec - base + f.offset), pos = word(rec - base + f.offset + 4);
    if (!dbTextInside(rec, size, pos, length)) return std::nullopt;
    return Key{rec + pos, length - 1};
  }

  // Every row of the table must occur exactly once among the index's items.
  void checkOccurrences(dbDamage kind, const std::string& what, const std::vector<oid_t>& rows,
                        const std::unordered_map<oid_t, int>& count) {
    for (oid_t row : rows) {
      auto it = count.find(row);
      int n = it == count.end() ? 0 : it->second;
      if (n != 1) {
        r.add(kind, what + ": row " + str(row) + " occurs " + str(n) + " times");
        return;
      }
    }
  }

  struct TreeWalk {
    const Field& field;
    std::string what;
    std::unordered_set<oid_t> rowSet;
    std::unordered_set<oid_t> nodes;
    std::unordered_map<oid_t, int> count;
    bool failed = false;
  };

  // Sign of the comparison of two rows' keys; nullopt when they cannot be compared.
  std::optional<int> compareRows(const Field& f, oid_t a, oid_t b) const {
    std::optional<Key> ka = keyOf(a, f), kb = keyOf(b, f);
    if (!ka || !kb) return std::nullopt;
    if (f.type == tpRawBinary) return memcmp(ka->bytes, kb->bytes, f.size);  // the default comparison
    try {
      return dbCompareKeys(static_cast<int>(f.type), ka->bytes, kb->bytes, f.size, nullptr);
    } catch (const dbException&) {
      return std::nullopt;
    }
  }

  void treeIssue(TreeWalk& w, const std::string& text) {
    r.add(dbDamage::ttree, w.what + ": " + text);
    w.failed = true;
  }

  // Height of the subtree at node; first and last carry its smallest and largest row.
  int walkNode(TreeWalk& w, oid_t node, int depth, oid_t& first, oid_t& last) {
    if (node == 0 || w.failed) return 0;
    if (depth > 64 || !w.nodes.insert(node).second) {
      treeIssue(w, "node " + str(node) + " is reached twice or lies too deep");
      return 0;
    }
    const byte* p = object(node, dbTtreeNodeMarker);
    if (p == nullptr) {
      treeIssue(w, "node " + str(node) + " is not a T-tree node");
      return 0;
    }
    dbTtreeNode n;
    memcpy(&n, p, sizeof n);
    if (n.nItems < 1 || n.nItems > dbTtreeNode::maxItems) {
      treeIssue(w, "node " + str(node) + " holds " + str(n.nItems) + " items");
      return 0;
    }
    for (int i = 0; i < n.nItems; i++) {
      if (!w.rowSet.count(n.item[i])) {
        treeIssue(w, "node " + str(node) + " holds " + str(n.item[i]) + ", not a row of the table");
        return 0;
      }
      w.count[n.item[i]] += 1;
      if (i > 0) {
        std::optional<int> c = compareRows(w.field, n.item[i - 1], n.item[i]);
        if (!c || *c > 0) {
          treeIssue(w, "node " + str(node) + " is out of order at item " + str(i));
          return 0;
        }
      }
    }
    oid_t leftFirst = 0, leftLast = 0, rightFirst = 0, rightLast = 0;
    int hl = walkNode(w, n.left, depth + 1, leftFirst, leftLast);
    int hr = walkNode(w, n.right, depth + 1, rightFirst, rightLast);
    if (w.failed) return 0;
    std::optional<int> c;
    if (n.left != 0 && (!(c = compareRows(w.field, leftLast, n.item[0])) || *c > 0)) {
      treeIssue(w, "left subtree of node " + str(node) + " holds a greater key");
    } else if (n.right != 0 && (!(c = compareRows(w.field, rightFirst, n.item[n.nItems - 1])) || *c < 0)) {
      treeIssue(w, "right subtree of node " + str(node) + " holds a smaller key");
    } else if (n.balance != hr - hl || hr - hl < -1 || hr - hl > 1) {
      treeIssue(w, "node " + str(node) + " has balance " + str(n.balance) + " over heights " + str(hl) + " and " + str(hr));
    }
    first = n.left != 0 ? leftFirst : n.item[0];
    last = n.right != 0 ? rightLast : n.item[n.nItems - 1];
    return 1 + std::max(hl, hr);
  }

  void checkTree(const Table& t, const Field& f, const std::vector<oid_t>& rows) {
    TreeWalk w{f, "T-tree of " + t.name + "." + f.name, {rows.begin(), rows.end()}, {}, {}, false};
    const byte* h = object(f.tTree, dbTtreeMarker);
    if (h == nullptr) {
      treeIssue(w, "header " + str(f.tTree) + " is not a T-tree header");
      return;
    }
    oid_t first = 0, last = 0;
    walkNode(w, word(h - base), 0, first, last);
    if (!w.failed) checkOccurrences(dbDamage::ttree, w.what, rows, w.count);
  }

  void checkHash(const Table& t, const Field& f, const std::vector<oid_t>& rows) {
    std::string what = "hash of " + t.name + "." + f.name;
    const byte* h = object(f.hashTable, dbHashTableMarker);
    if (h == nullptr) {
      r.add(dbDamage::hash, what + ": header " + str(f.hashTable) + " is not a hash-table header");
      return;
    }
    dbHashTableHeader hdr;
    memcpy(&hdr, h, sizeof hdr);
    nat8 buckets = nat8(hdr.size) + 1;
    if (hdr.size < dbHashTable::initialSize || (buckets & (buckets - 1)) != 0) {
      r.add(dbDamage::hash, what + ": size " + str(hdr.size));
      return;
    }
    std::vector<const byte*> pages;
    for (nat8 k = 0; k < buckets / dbHandlesPerPage; k++) {
      const byte* page = hdr.page + k < used ? object(static_cast<oid_t>(hdr.page + k), dbPageObjectMarker) : nullptr;
      if (page == nullptr) {
        r.add(dbDamage::hash, what + ": bucket page " + str(hdr.page + k) + " is not a page");
        return;
      }
      pages.push_back(page);
    }
    std::unordered_set<oid_t> rowSet(rows.begin(), rows.end()), items;
    std::unordered_map<oid_t, int> count;
    for (nat4 b = 0; b < hdr.size; b++) {
      oid_t item = word(pages[b / dbHandlesPerPage] - base + (b % dbHandlesPerPage) * 4);
      for (; item != 0;) {
        const byte* p = items.insert(item).second ? object(item, dbHashTableItemMarker) : nullptr;
        if (p == nullptr) {
          r.add(dbDamage::hash, what + ": bucket " + str(b) + " reaches " + str(item) + ", not a fresh hash item");
          return;
        }
        dbHashTableItem it;
        memcpy(&it, p, sizeof it);
        std::optional<Key> key = rowSet.count(it.record) ? keyOf(it.record, f) : std::nullopt;
        if (!key) {
          r.add(dbDamage::hash, what + ": item " + str(item) + " names " + str(it.record) + ", not a row with a key");
          return;
        }
        if (it.hash != dbHashTable::hashCode(key->bytes, key->length)) {
          r.add(dbDamage::hash, what + ": item " + str(item) + " keeps a hash that is not its record's");
        } else if (it.hash % hdr.size != b) {
          r.add(dbDamage::hash, what + ": item " + str(item) + " is in bucket " + str(b) + ", not " + str(it.hash % hdr.size));
        }
        count[it.record] += 1;
        item = it.next;
      }
    }
    checkOccurrences(dbDamage::hash, what, rows, count);
  }
};

}  // namespace

dbIntegrityReport dbCheckImage(const byte* image, size_t size) {
  dbIntegrityReport report;
  Checker(image, size, report).run(true);
  return report;
}

dbIntegrityReport dbCheckObjects(const byte* image, size_t size) {
  dbIntegrityReport report;
  Checker(image, size, report).run(false);
  return report;
}

dbIntegrityReport dbCheckSpace(const byte* image, size_t size) {
  dbIntegrityReport report;
  Checker(image, size, report).runSpace();
  return report;
}

dbIntegrityReport dbCheckFile(const char* path) {
  // Mapped read-only and private: nothing here can change the file, and the
  // file need not be a database that any process has open.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t size = regular ? static_cast<size_t>(st.st_size) : 0;
  void* image = regular && size != 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (fd >= 0) close(fd);
  if (!regular || image == MAP_FAILED) {
    dbIntegrityReport report;
    report.add(dbDamage::header, std::string("cannot read ") + path);
    return report;
  }
  static const byte empty = 0;
  dbIntegrityReport report = dbCheckImage(image != nullptr ? static_cast<const byte*>(image) : &empty, size);
  if (image != nullptr) munmap(image, size);
  return report;
}
