// The hash index: creation, insertion with growth by doubling, removal,
// dropping, the rewriting of chains after many additions and the equality
// search.
//
// Bucket b lives in entry b % 1024 of page `page` + b / 1024. Any put,
// allocation or free may move the mapping, so pages and items are fetched
// again by identifier after every such call.
#include "engine/hash_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/database.h"
#include "engine/index_key.h"

namespace {

constexpr nat4 bucketsPerPage = dbPageSize / sizeof(oid_t);  // 1024

// Pages of a table of size buckets: its size + 1 entries fill whole pages.
nat4 bucketPages(nat4 size) { return (size + 1) / bucketsPerPage; }

dbHashTableHeader* headerAt(dbDatabase* db, oid_t hashId) {
  return reinterpret_cast<dbHashTableHeader*>(db->get(hashId, dbHashTableMarker));
}

// Whether key a, of a type other than text and raw binary, equals the key
// stored at b: such keys are equal when their bytes are. The common sizes
// are compared inline, where the field's comparator was a library call a
// record.
bool sameKey(const byte* a, const byte* b, size_t size) {
  auto same = [&](auto word) {
    decltype(word) x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x == y;
  };
  switch (size) {
    case 1: return *a == *b;
    case 2: return same(nat2());
    case 4: return same(nat4());
    case 8: return same(nat8());
    default: return memcmp(a, b, size) == 0;
  }
}

dbHashTableItem* itemAt(dbDatabase* db, oid_t itemId) {
  return reinterpret_cast<dbHashTableItem*>(db->get(itemId, dbHashTableItemMarker));
}

// The entry of bucket b in the bucket pages starting at page.
oid_t* bucketAt(dbDatabase* db, oid_t page, nat4 b) {
  return reinterpret_cast<oid_t*>(db->get(page + b / bucketsPerPage, dbPageObjectMarker)) + b % bucketsPerPage;
}

// The bucket entry for writing: its page made private first.
oid_t* ownBucket(dbDatabase* db, oid_t page, nat4 b) {
  db->put(page + b / bucketsPerPage);
  return bucketAt(db, page, b);
}

// Zeroed bucket storage for size + 1 entries under new consecutive page
// identifiers; returns the first identifier.
oid_t allocateBuckets(dbDatabase* db, nat4 size) {
  nat4 nPages = bucketPages(size);
  oid_t page = db->allocateId(nPages);
  offs_t pos = db->allocate(static_cast<size_t>(size + 1) * sizeof(oid_t));
  dbCheck(pos % dbPageSize == 0);
  memset(db->getBaseAddress() + pos, 0, static_cast<size_t>(size + 1) * sizeof(oid_t));
  for (nat4 i = 0; i < nPages; i++) {
    db->getCurrentIndex()[page + i] = pos + i * dbPageSize + dbPageObjectMarker;
  }
  return page;
}

nat4 recordHash(dbDatabase* db, oid_t recordId, int type, int sizeofType, int offs) {
  const byte* key = dbStoredKey(db, recordId, type, offs, sizeofType);
  size_t length = sizeofType;
  if (type == tpString) {
    nat4 stored;
    memcpy(&stored, db->getRow(recordId) + offs, 4);
    length = stored - 1;  // without the terminator
  }
  return dbHashTable::hashCode(key, length);
}

// The bucket count after `size` (2^k - 1): doubled, and doubled once more
// when that count is a multiple of 31. Small integer keys have hash codes
// that are all multiples of 31 (their high bytes are 0 and h = h * 31 + byte),
// so such a count would use one bucket in 31 and, the fill counter then never
// reaching its growth mark, stay that way however many rows come.
nat4 nextSize(nat4 size) {
  nat4 next = 2 * size + 1;
  return next % 31 == 0 ? 2 * next + 1 : next;
}

// Buckets whose chains are walked at the same time when they are written anew.
constexpr nat4 walkedTogether = 64;

// An item as it is written anew.
struct Moved {
  nat4 bucket;  // under the new size
  oid_t record;
  nat4 hash;
  oid_t old;  // its identifier before the move
};

// Appends the items of the chains that start at at[k] to moved, chain by
// chain in order; chains is room kept from walk to walk. A step advances
// every chain by one item: the index entries of all are requested, then the
// items, and only then read, so that a step waits about twice for memory
// however many chains take it, where one chain after another would wait
// twice per item. The items are no more than there are objects: a damaged
// chain that loops fails the consistency check.
void walkTogether(dbDatabase* db, oid_t (&at)[walkedTogether], nat4 newSize, std::vector<Moved> (&chains)[walkedTogether],
                  std::vector<Moved>& moved) {
  size_t walked = 0;
  for (std::vector<Moved>& chain : chains) chain.clear();
  for (bool more = true; more;) {
    more = false;
    for (oid_t id : at) db->prefetchEntry(id);
    for (oid_t id : at) {
      if (id != 0) db->prefetch(id);
    }
    for (nat4 k = 0; k < walkedTogether; k++) {
      if (at[k] == 0) continue;
      if (moved.size() + ++walked > db->getCurrentIndexSize()) db->corrupted(at[k], "is a hash item in a chain that runs in a loop");
      const dbHashTableItem* item = itemAt(db, at[k]);
      chains[k].push_back({item->hash % newSize, item->record, item->hash, at[k]});
      at[k] = item->next;
      more |= at[k] != 0;
    }
  }
  for (const std::vector<Moved>& chain : chains) moved.insert(moved.end(), chain.begin(), chain.end());
}

// The items in the order of their new buckets, and in each bucket from the
// last moved to the first: the chains that moving them one by one, each to
// the front of its new chain, would give. A counting sort, so one pass each
// way over the items.
std::vector<Moved> byNewBucket(const std::vector<Moved>& moved, nat4 newSize) {
  std::vector<size_t> start(static_cast<size_t>(newSize) + 1);
  for (const Moved& m : moved) start[m.bucket + 1] += 1;
  for (nat4 b = 0; b < newSize; b++) start[b + 1] += start[b];
  std::vector<Moved> sorted(moved.size());
  for (size_t i = moved.size(); i-- > 0;) sorted[start[moved[i].bucket]++] = moved[i];
  return sorted;
}

// Every item of the table, in the order of its buckets and chains, with its
// bucket under newSize.
std::vector<Moved> itemsOf(dbDatabase* db, const dbHashTableHeader& hdr, nat4 newSize) {
  std::vector<Moved> moved;
  std::vector<Moved> chains[walkedTogether];
  for (nat4 p = 0; p < bucketPages(hdr.size); p++) {
    for (nat4 first = 0; first < bucketsPerPage; first += walkedTogether) {
      oid_t at[walkedTogether];
      memcpy(at, reinterpret_cast<oid_t*>(db->get(hdr.page + p, dbPageObjectMarker)) + first, sizeof at);
      walkTogether(db, at, newSize, chains, moved);
    }
  }
  return moved;
}

// The items' identifiers in ascending order: a bit per identifier orders
// them in one pass, where a sort would take several.
std::vector<oid_t> idsAscending(dbDatabase* db, const std::vector<Moved>& moved) {
  std::vector<nat8> bits((db->getCurrentIndexSize() + 63) / 64);
  for (const Moved& m : moved) bits[m.old / 64] |= nat8(1) << (m.old % 64);
  std::vector<oid_t> ids;
  ids.reserve(moved.size());
  for (size_t w = 0; w < bits.size(); w++) {
    for (nat8 b = bits[w]; b != 0; b &= b - 1) ids.push_back(static_cast<oid_t>(w * 64 + std::countr_zero(b)));
  }
  return ids;
}

// Writes the whole chains moved[begin, end), in bucket order, into the
// consecutive space at pos, item i under identifier ids[i], and makes each
// chain's first item the head of its bucket in the bucket pages at page,
// which must be private. place(id, entry) points an identifier at its item.
// Returns the number of chains.
template <class Place>
nat4 writeChains(dbDatabase* db, const std::vector<Moved>& moved, const std::vector<oid_t>& ids, size_t begin,
                 size_t end, offs_t pos, oid_t page, Place place) {
  nat4 chains = 0;
  for (size_t i = begin; i < end; i++) {
    const Moved& m = moved[i];
    bool chainEnds = i + 1 == end || moved[i + 1].bucket != m.bucket;
    offs_t at = pos + static_cast<offs_t>(i - begin) * dbAllocationQuantum;
    // place may move the mapping: the item is fetched by its offset each time.
    *reinterpret_cast<dbHashTableItem*>(db->getBaseAddress() + at) = {chainEnds ? 0 : ids[i + 1], m.record, m.hash};
    place(ids[i], at + dbHashTableItemMarker);
    if (i == begin || moved[i - 1].bucket != m.bucket) {
      *bucketAt(db, page, m.bucket) = ids[i];
      chains += 1;
    }
  }
  return chains;
}

// Grows the bucket count to newSize and writes every item anew under new
// consecutive identifiers, each chain in consecutive space, so that a search
// walks a chain through a few cache lines of the object index and of the
// file instead of waiting twice for memory an item. A bucket's chain is in
// the order that moving the items one by one, in old bucket and chain order,
// each to the front of its new chain, gives; `used` becomes the count of
// non-empty buckets. Everything new is allocated before anything changes.
void grow(dbDatabase* db, oid_t hashId) {
  dbHashTableHeader hdr = *headerAt(db, hashId);
  nat4 newSize = nextSize(hdr.size);
  std::vector<Moved> moved = byNewBucket(itemsOf(db, hdr, newSize), newSize);

  // The new storage is private to this transaction: written in place.
  oid_t newPage = allocateBuckets(db, newSize);
  nat4 n = static_cast<nat4>(moved.size());
  std::vector<oid_t> ids(n);
  offs_t pos = 0;
  if (n != 0) {
    oid_t firstId = db->allocateId(n);
    for (nat4 i = 0; i < n; i++) ids[i] = firstId + i;
    pos = db->allocate(static_cast<size_t>(n) * dbAllocationQuantum);
  }
  nat4 nonEmpty = writeChains(db, moved, ids, 0, n, pos, newPage,
                              [db](oid_t id, nat4 entry) { db->getCurrentIndex()[id] = entry; });
  // The old identifiers are freed from the highest down, so that the free
  // list hands them out again from the lowest up and in the order they lie:
  // rows made later get identifiers in the order of their making, as a
  // table scan and the open's check of the free list want them.
  std::vector<oid_t> old = idsAscending(db, moved);
  for (auto id = old.rbegin(); id != old.rend(); ++id) db->freeObject(*id);
  for (nat4 p = 0; p < bucketPages(hdr.size); p++) db->freeObject(hdr.page + p);
  db->put(hashId);
  dbHashTableHeader* h = headerAt(db, hashId);
  h->size = newSize;
  h->page = newPage;
  h->used = nonEmpty;
}

// Writes every chain anew at the same size and in its order, in consecutive
// space. The items keep the identifiers they had between them, handed out
// again in ascending order along the chains, so that a chain's index entries
// lie in a line or two as growth's do, and the object index and its free
// list do not change. The space is taken a bucket page at a time, and the
// space the page's identifiers had is freed at once, so that later pages
// reuse what earlier ones freed: the table needs little more room than it
// has. A failure part of the way (the file cannot grow) leaves chains
// broken; the transaction, which failed, is then to be rolled back, as after
// any change that failed.
void relayout(dbDatabase* db, oid_t hashId) {
  dbHashTableHeader hdr = *headerAt(db, hashId);
  std::vector<Moved> moved = itemsOf(db, hdr, hdr.size);
  std::vector<oid_t> ids = idsAscending(db, moved);
  for (size_t begin = 0, end; begin < moved.size(); begin = end) {
    nat4 p = moved[begin].bucket / bucketsPerPage;
    for (end = begin; end < moved.size() && moved[end].bucket / bucketsPerPage == p;) end++;
    db->put(hdr.page + p);
    offs_t pos = db->allocate((end - begin) * dbAllocationQuantum);
    writeChains(db, moved, ids, begin, end, pos, hdr.page, [db](oid_t id, nat4 entry) { db->reassign(id, entry); });
  }
}

// The calling thread's additions while it holds the exclusive lock, else null.
dbHashTableAdditions* additionsOf(dbDatabase* db) { return db->heldState(&dbDatabaseThreadContext::hashAdditions); }

// Table hashId's entry in the additions, made on first use.
dbHashTableAdditions::Table* additionsTo(dbHashTableAdditions& additions, oid_t hashId) {
  for (dbHashTableAdditions::Table& t : additions.tables) {
    if (t.hashId == hashId) return &t;
  }
  additions.tables.push_back({hashId, 0, 0});
  return &additions.tables.back();
}

}  // namespace

nat4 dbHashTable::hashCode(const byte* key, size_t keyLength) {
  nat4 h = 0;
  for (size_t i = 0; i < keyLength; i++) h = h * 31 + key[i];
  return h;
}

oid_t dbHashTable::create(dbDatabase* db, nat4 expectedRows) {
  nat4 size = initialSize;
  while (size <= expectedRows) size = nextSize(size);
  oid_t hashId = db->allocateObject(dbHashTableMarker);
  oid_t page = allocateBuckets(db, size);
  dbHashTableHeader* hdr = headerAt(db, hashId);
  hdr->size = size;
  hdr->used = 0;
  hdr->page = page;
  return hashId;
}

void dbHashTable::insert(dbDatabase* db, oid_t hashId, oid_t recordId, int type, int sizeofType, int offs, nat4 rows) {
  nat4 h = recordHash(db, recordId, type, sizeofType, offs);
  dbHashTableHeader* hdr = headerAt(db, hashId);
  // The fill counter alone misses keys that share hash codes (small integers
  // have only one code for every eight keys or so): then it is the number of
  // rows per bucket that calls for more buckets.
  dbHashTableAdditions* additions = additionsOf(db);
  dbHashTableAdditions::Table* added = additions != nullptr ? additionsTo(*additions, hashId) : nullptr;
  if (hdr->size < rows && (hdr->size < 2 * hdr->used / 3 || hdr->size < rows / 4)) {
    grow(db, hashId);
    if (added != nullptr) added->added = 0;
  }
  if (added != nullptr) {
    added->added += 1;
    added->rows = rows;
  }
  oid_t itemId = db->allocateObject(dbHashTableItemMarker);
  hdr = headerAt(db, hashId);
  nat4 b = h % hdr->size;
  oid_t* bucket = ownBucket(db, hdr->page, b);
  oid_t head = *bucket;
  dbHashTableItem* item = itemAt(db, itemId);
  item->next = head;
  item->record = recordId;
  item->hash = h;
  *bucket = itemId;
  if (head == 0) {
    // The counting rule of `used` (dbHashTableHeader): once as it stands,
    // once more in the private copy.
    headerAt(db, hashId)->used += 1;
    db->put(hashId);
    headerAt(db, hashId)->used += 1;
  }
}

void dbHashTable::remove(dbDatabase* db, oid_t hashId, oid_t recordId, int type, int sizeofType, int offs) {
  nat4 h = recordHash(db, recordId, type, sizeofType, offs);
  dbHashTableHeader* hdr = headerAt(db, hashId);
  nat4 b = h % hdr->size;
  oid_t page = hdr->page;
  oid_t prev = 0;
  oid_t itemId = *bucketAt(db, page, b);
  for (nat8 walked = 1;; walked++) {
    if (itemId == 0 || walked > db->getCurrentIndexSize()) db->corrupted(hashId, "is a hash table that lacks a row's item");
    if (itemAt(db, itemId)->record == recordId) break;
    prev = itemId;
    itemId = itemAt(db, itemId)->next;
  }
  oid_t next = itemAt(db, itemId)->next;
  if (prev != 0) {
    db->put(prev);
    itemAt(db, prev)->next = next;
  } else {
    if (next == 0) headerAt(db, hashId)->used -= 1;  // the header as it stands
    *ownBucket(db, page, b) = next;
  }
  db->freeObject(itemId);
}

void dbHashTable::drop(dbDatabase* db, oid_t hashId) {
  if (dbHashTableAdditions* additions = additionsOf(db)) {
    std::erase_if(additions->tables, [&](const dbHashTableAdditions::Table& t) { return t.hashId == hashId; });
  }
  dbHashTableHeader* hdr = headerAt(db, hashId);
  oid_t page = hdr->page;
  nat4 nPages = bucketPages(hdr->size);
  for (nat4 p = 0; p < nPages; p++) {
    for (nat4 j = 0; j < bucketsPerPage; j++) {
      oid_t itemId = reinterpret_cast<oid_t*>(db->get(page + p, dbPageObjectMarker))[j];
      while (itemId != 0) {
        oid_t next = itemAt(db, itemId)->next;
        db->freeObject(itemId);
        itemId = next;
      }
    }
    db->freeObject(page + p);
  }
  db->freeObject(hashId);
}

void dbHashTable::rewriteAdded(dbDatabase* db) {
  dbHashTableAdditions* additions = additionsOf(db);
  if (additions == nullptr) return;
  for (const dbHashTableAdditions::Table& t : additions->tables) {
    if (t.added >= rewriteMinimum && t.added >= t.rows / rewriteShare) relayout(db, t.hashId);
  }
  additions->clear();
}

void dbHashTable::forgetAdded(dbDatabase* db) {
  if (dbHashTableAdditions* additions = additionsOf(db)) additions->clear();
}

bool dbHashTable::find(dbDatabase* db, oid_t hashId, dbKeyRange& range) {
  const dbHashTableHeader* hdr = headerAt(db, hashId);
  if (hdr->size == 0) return true;
  const byte* key = static_cast<const byte*>(range.firstKey);
  size_t length = range.type == tpString ? strlen(static_cast<const char*>(range.firstKey)) : range.keySize;
  nat4 h = hashCode(key, length);
  oid_t itemId = *bucketAt(db, hdr->page, h % hdr->size);
  // The walk is a chain of dependent reads (an item's index entry, then the
  // item); the part of a chain that the last growth wrote lies in consecutive
  // entries and space and is walked from the caches. The records of the items
  // whose code matches, all of a chain's items at a million rows or more, are
  // then requested a batch at a time before the first is compared, so that a
  // batch waits for memory about twice instead of twice a record.
  constexpr int batch = 16;
  nat8 walked = 0;  // each item of a chain is an object of its own: a longer chain runs in a loop
  while (itemId != 0) {
    oid_t records[batch];
    int n = 0;
    for (; itemId != 0 && n < batch; range.probes += 1) {
      if (++walked > db->getCurrentIndexSize()) db->corrupted(hashId, "is a hash table whose chain runs in a loop");
      const dbHashTableItem* item = itemAt(db, itemId);
      if (item->hash == h) records[n++] = item->record;
      itemId = item->next;
    }
    for (int i = 0; i < n; i++) db->prefetchEntry(records[i]);
    for (int i = 0; i < n; i++) db->prefetch(records[i], range.offset);
    for (int i = 0; i < n; i++) {
      range.keyReads += 1;
      const byte* stored = dbStoredKey(db, records[i], range.type, range.offset, static_cast<int>(length));
      bool equal;
      if (range.type == tpString) {
        nat4 storedLength;
        memcpy(&storedLength, db->getRow(records[i]) + range.offset, 4);
        equal = storedLength == length + 1 && memcmp(stored, key, length) == 0;
      } else if (range.type == tpRawBinary) {
        equal = range.comparator(key, stored, length) == 0;
      } else {
        equal = sameKey(key, stored, length);
      }
      if (equal && !dbHandToCursor(db, range.cursor, range.condition, records[i])) return false;
    }
  }
  return true;
}

dbHashTableStatistics dbHashTable::statistics(dbDatabase* db, oid_t hashId) {
  dbHashTableStatistics stats;
  dbHashTableHeader hdr = *headerAt(db, hashId);
  stats.buckets = hdr.size;
  nat8 budget = db->getCurrentIndexSize();  // no chain holds more items than there are objects
  for (nat4 b = 0; b < hdr.size; b++) {
    nat4 length = 0;
    for (oid_t itemId = *bucketAt(db, hdr.page, b); itemId != 0; itemId = itemAt(db, itemId)->next) {
      if (stats.items + length >= budget) {
        stats.broken = true;
        return stats;
      }
      length += 1;
    }
    if (length != 0) stats.usedBuckets += 1;
    stats.items += length;
    if (length > stats.longestChain) stats.longestChain = length;
  }
  return stats;
}
