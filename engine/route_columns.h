#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace solvane {

// The answers to a batch of routing requests as columns, one entry per row:
// models are named by their position in the engine's supported models, so a
// batch allocates a handful of arrays instead of strings for every row.
template <typename T>
struct RouteColumns {
  // Best-ranked model; -1 when no model is eligible.
  std::vector<std::int32_t> model_index;
  std::vector<std::int32_t> cluster_id;
  std::vector<T> cluster_distance;
  // rows x n_alternatives, row-major: the next-ranked models after the
  // selected one, best first, padded with -1 where the ranking runs out.
  std::vector<std::int32_t> alternatives;
  std::size_t n_alternatives = 0;
};

}  // namespace solvane
