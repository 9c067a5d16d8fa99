#include "engine/batch_rankings.h"

#include <cstddef>

namespace solvane {

BatchRankings::BatchRankings(const ModelScorer& scorer, float cost_bias,
                             const ModelScorer::Filter& filter, std::int32_t n_clusters)
    : scorer_(scorer),
      filter_(filter),
      cost_bias_(cost_bias),
      rankings_(static_cast<std::size_t>(n_clusters)),
      is_ranked_(static_cast<std::size_t>(n_clusters), false) {}

const std::vector<std::int32_t>& BatchRankings::for_cluster(std::int32_t cluster_id) {
  const auto cluster = static_cast<std::size_t>(cluster_id);
  if (!is_ranked_[cluster]) {
    // Marked only once ranked: a cluster whose ranking throws stays unranked,
    // and the object is dropped with the failed batch anyway.
    rankings_[cluster] = scorer_.ranked_indices(cluster_id, cost_bias_, filter_);
    is_ranked_[cluster] = true;
  }
  return rankings_[cluster];
}

}  // namespace solvane
