// Rows a writer has inserted into T-trees and not yet placed in them. Put one
// by one in the order they come, rows of random keys each cost a descent to
// a node nowhere near the last one and a binary search of records all over
// the file: cache misses on every level. Held back until the tree is next
// read or changed, or the writer's hold of the lock ends, and then placed in
// key order, consecutive rows go to the same few nodes and compare with the
// same records, which are in the caches by then.
//
// Kept per thread, for one hold of the exclusive lock (dbHeldState). The
// placing itself is dbTtree's (insertQueued); what holds it back is the
// index upkeep's choice (dbTtree::insertLater).
#pragma once

#include <vector>

#include "engine/field_descriptor.h"
#include "engine/types.h"

struct dbTtreeInsertQueue {
  // Records queued for one tree at most: so many are placed at once, which
  // bounds the memory of the queue and of its sort.
  static constexpr size_t maxRecords = size_t(1) << 20;

  // The rows queued for one tree, with what its comparisons need.
  struct Tree {
    oid_t treeId;
    int type;
    int sizeofType;
    dbMemberCompare comparator;
    int offs;
    std::vector<oid_t> records;  // in the order they were inserted
  };
  std::vector<Tree> trees;

  void clear() { trees.clear(); }
};
