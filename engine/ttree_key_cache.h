// The keys of T-tree nodes' end items, kept by one thread. A step down the
// tree compares the key sought with the node's first and last items, each
// the read of an index entry and of a record somewhere in the file; at a
// million records those are cache misses on every level. Insertions and
// removals of a transaction, and lookups one after another, pass the same
// nodes again and again, so the thread keeps the two keys per node here.
//
// A writer's keys are valid for one hold of the exclusive lock (`writeGrants`
// of the thread context stamps them): nobody else changes a tree meanwhile.
// A reader's are valid while the monitor's `changeCount` stays what it was:
// nothing that changes a tree, or which index readers follow, happens
// without raising it. A slot holds the identifiers of the two items with
// their keys, and a key is used only while the same item is at that end of
// the node, so a node that changed around its ends, or moved, stays right.
// What could make a kept key wrong is a record whose key changed, or an
// identifier given to another record; both leave the tree first (an update
// takes a record out of the tree before its key changes), and the tree code
// forgets a node when a record leaves it, or when the node is freed or made.
// Never stored, never seen by another thread or process; only keys of fixed
// size up to 8 bytes are kept.
#pragma once

#include <cstring>
#include <memory>

#include "engine/types.h"

class dbTtreeKeyCache {
 public:
  enum { maxKeySize = 8 };

  // The kept key of item `item` at end `last` (false: first) of node
  // `node`, or null when it must be read. The key stays where it is until a
  // key is kept for another node, which may take the same slot.
  const byte* find(oid_t node, bool last, oid_t item) const {
    const Slot& s = entries[slotOf(node)];
    return holds(s, node) && s.item[last] == item ? s.key[last] : nullptr;
  }
  // find for both ends of a node at once: the keys of items `first` and
  // `last` into ends[0] and ends[1].
  void findEnds(oid_t node, oid_t first, oid_t last, const byte* ends[2]) const {
    const Slot& s = entries[slotOf(node)];
    bool mine = holds(s, node);
    ends[0] = mine && s.item[0] == first ? s.key[0] : nullptr;
    ends[1] = mine && s.item[1] == last ? s.key[1] : nullptr;
  }
  // Requests the slots of two nodes, which a step down the tree reads one
  // level later.
  void prefetch(oid_t left, oid_t right) const {
    __builtin_prefetch(&entries[slotOf(left)]);
    __builtin_prefetch(&entries[slotOf(right)]);
  }
  void keep(oid_t node, bool last, oid_t item, const byte* key, size_t size) {
    Slot& s = entries[slotOf(node)];
    if (!holds(s, node)) {
      s = Slot{};
      s.generation = generation;
      s.node = node;
    }
    s.item[last] = item;
    memcpy(s.key[last], key, size);
  }
  // A record left the node, or the node was freed or made.
  void forget(oid_t node) {
    Slot& s = entries[slotOf(node)];
    if (s.node == node) s.generation = 0;
  }
  // Starts over unless the stamp is the one the keys were kept under.
  void renew(nat8 newStamp) {
    if (newStamp == stamp) return;
    stamp = newStamp;
    if (++generation == 0) {  // wrapped: old entries could pass for new ones
      for (size_t i = 0; i < nSlots; i++) entries[i].generation = 0;
      generation = 1;
    }
  }

 private:
  struct Slot {
    nat4 generation = 0;  // 0: empty
    oid_t node = 0;
    oid_t item[2] = {0, 0};
    byte key[2][maxKeySize] = {};
  };
  // 64 Ki entries of 32 bytes: room for the nodes of trees of several million
  // records; a node whose slot another took is read from the records.
  static constexpr size_t nSlots = size_t(1) << 16;
  static size_t slotOf(oid_t node) { return (node * 2654435761u) >> 16; }
  // Whether the slot holds keys of this node, kept under this generation.
  bool holds(const Slot& s, oid_t node) const { return s.generation == generation && s.node == node; }

  std::unique_ptr<Slot[]> entries{new Slot[nSlots]};
  nat4 generation = 1;
  nat8 stamp = 0;
};
