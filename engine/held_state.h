// What a writer keeps for one hold of the exclusive lock: rows held back
// from T-trees, items added to hash tables. Per thread, never stored, never
// seen by another thread or process.
#pragma once

#include "engine/types.h"

// State that is the running hold's only: what an earlier hold left belongs
// to a transaction that was discarded, and is forgotten when next asked for.
template <class State>
class dbHeldState {
 public:
  // The state of the running hold, or null when the thread does not hold
  // the exclusive lock. writeGrants counts the thread's holds of that lock.
  // Asked for through dbDatabase::heldState.
  State* of(bool writeAccess, nat8 writeGrants) {
    if (!writeAccess || stamp != writeGrants) {
      state.clear();
      stamp = writeGrants;
    }
    return writeAccess ? &state : nullptr;
  }

 private:
  State state;
  nat8 stamp = 0;  // writeGrants when the state was begun
};
