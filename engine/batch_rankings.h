#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/model_scorer.h"

namespace solvane {

// The rankings of the clusters one batch reaches, each computed the first
// time a row lands in its cluster. Within a batch the cost weight and the
// filter are the same for every row, so a cluster's ranking is too: a batch
// pays for at most one ranking per distinct cluster, not one per row.
class BatchRankings {
 public:
  // `scorer` and `filter` must outlive this object.
  BatchRankings(const ModelScorer& scorer, float cost_bias, const ModelScorer::Filter& filter,
                std::int32_t n_clusters);

  // Positions in the scorer's models, best first. `cluster_id` must be in
  // [0, n_clusters); the scorer's errors are thrown on the first request for
  // a cluster, that is at the first row that reaches it.
  const std::vector<std::int32_t>& for_cluster(std::int32_t cluster_id);
  // Every cluster's ranking, indexed by cluster id; empty where none was
  // requested. Leaves this object empty.
  std::vector<std::vector<std::int32_t>> take_rankings() && { return std::move(rankings_); }

 private:
  const ModelScorer& scorer_;
  const ModelScorer::Filter& filter_;
  float cost_bias_;
  std::vector<std::vector<std::int32_t>> rankings_;
  std::vector<bool> is_ranked_;
};

}  // namespace solvane
