/*
 * Computes values from a checkpoint's fields on each call, so later edits to those fields show at
 * once.
 */
#include "checkpoint/checkpoint.h"

namespace solvane {

// Only the first slash splits: "a/b/c" gives "a" here and "b/c" from model_name().
std::string ModelFeatures::provider() const {
  const auto slash = model_id.find('/');
  return slash == std::string::npos ? std::string() : model_id.substr(0, slash);
}

std::string ModelFeatures::model_name() const {
  const auto slash = model_id.find('/');
  return slash == std::string::npos ? model_id : model_id.substr(slash + 1);
}

float ModelFeatures::cost_per_1m_tokens() const {
  return (cost_per_1m_input_tokens + cost_per_1m_output_tokens) * 0.5f;
}

// Counts are reported as int32; a count beyond that range keeps its low 32 bits.
std::int32_t SolvaneCheckpoint::n_clusters() const {
  // The visitor handles float and double centers alike.
  return std::visit([](const auto& m) { return static_cast<std::int32_t>(m.rows); },
                    cluster_centers);
}

std::int32_t SolvaneCheckpoint::feature_dim() const {
  return std::visit([](const auto& m) { return static_cast<std::int32_t>(m.cols); },
                    cluster_centers);
}

float SolvaneCheckpoint::silhouette_score() const {
  // -1 is also a possible real score; check metrics.silhouette_score to tell a missing one apart.
  return metrics.silhouette_score.value_or(-1.0f);
}

}  // namespace solvane
