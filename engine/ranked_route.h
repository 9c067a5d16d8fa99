#pragma once

#include <cstddef>
#include <cstdint>

namespace solvane {

// The answer to one routing request with its ranking left in the caller's
// buffer, as positions in the engine's supported models, best first.
template <typename T>
struct RankedRoute {
  std::int32_t cluster_id = -1;
  // Euclidean distance to the assigned center, in the engine's precision.
  T cluster_distance = 0;
  // Entries of the caller's buffer that hold the ranking; 0 when no model is eligible.
  std::size_t n_ranked = 0;
};

}  // namespace solvane
