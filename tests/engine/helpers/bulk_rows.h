// The table of the bulk-commit crash test, shared by the child that fills it
// (bulk_writer) and the test that checks what survived.
//
// Transaction t inserts the rows of keys (t - 1) * rows to t * rows - 1, each
// holding t, in an order scattered by t. A transaction of many rows makes its
// commit place them in the T-tree and write the hash chains anew.
#pragma once

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "engine/describe.h"

struct BulkRow {
  int4 key;
  int4 batch;
  TYPE_DESCRIPTOR((KEY(key, HASHED | INDEXED), FIELD(batch)));
};

namespace bulk {

// The keys of transaction t in the order it inserts them.
inline std::vector<int4> keysOf(nat4 t, int4 rows) {
  std::vector<int4> keys(static_cast<size_t>(rows));
  std::iota(keys.begin(), keys.end(), static_cast<int4>(t - 1) * rows);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(t));
  return keys;
}

}  // namespace bulk
