#pragma once

#include <cstddef>

namespace solvane {

// Rows of a batch that share one pass over the centers. Each pair group of
// centers is read once per block of rows, and the block's rows stay in the
// core's second-level cache meanwhile (64 rows of 1536 float64 values are
// 768 KiB). The kernels walk a batch in these blocks, the backend's batch
// buffer holds one, and the engine assigns a block before ranking its rows:
// a larger value anywhere would push rows out of the cache before reuse.
inline constexpr std::size_t kBatchRowBlock = 64;

}  // namespace solvane
