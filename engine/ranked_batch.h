#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace solvane {

// The answers to a batch of routing requests with each ranking kept once:
// every row names its cluster, and the rows of one cluster share its ranking
// (the bias and the filter are the same for the whole batch). A caller can
// answer any number of rows from it with one copy of each model id.
template <typename T>
struct RankedBatch {
  // The engine's supported models, in checkpoint order: the engine's own
  // table, shared rather than copied. Null for a batch of no rows.
  std::shared_ptr<const std::vector<std::string>> model_ids;
  // One entry per row, in row order.
  std::vector<std::int32_t> cluster_id;
  std::vector<T> cluster_distance;
  // Indexed by cluster id: positions in model_ids, best first. Empty for a
  // cluster no row reached and for one whose filter leaves no model.
  std::vector<std::vector<std::int32_t>> rankings;
};

}  // namespace solvane
