#include "engine/model_scorer.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "base/message.h"

namespace solvane {

void ModelScorer::set_models(const std::vector<ModelFeatures>& models) {
  models_ = models;
  if (models_.empty()) return;
  // Bounds over every model, once: a filter given to rank() never narrows them.
  const auto [cheapest, dearest] =
      std::ranges::minmax_element(models_, {}, &ModelFeatures::cost_per_1m_tokens);
  min_cost_ = cheapest->cost_per_1m_tokens();
  max_cost_ = dearest->cost_per_1m_tokens();
  cost_range_ = max_cost_ - min_cost_;
}

void ModelScorer::set_cost_bias_bounds(float cost_bias_min, float cost_bias_max) {
  cost_bias_min_ = cost_bias_min;
  cost_bias_max_ = cost_bias_max;
}

float ModelScorer::cost_weight(float cost_bias) const {
  return (cost_bias_max_ - cost_bias_min_) * cost_bias + cost_bias_min_;
}

ModelScorer::Filter ModelScorer::filter_for(const std::vector<std::string>& models) const {
  // An empty filter means every model, so no set is built for it. The set's
  // views into the caller's list live only while the models are marked.
  if (models.empty()) return Filter({}, false);
  const std::unordered_set<std::string_view> wanted(models.begin(), models.end());
  std::vector<bool> admitted(models_.size());
  for (std::size_t i = 0; i < models_.size(); ++i) {
    admitted[i] = wanted.contains(models_[i].model_id);
  }
  return Filter(std::move(admitted), true);
}

std::vector<ModelScorer::RankedModel> ModelScorer::rank_models(std::int32_t cluster_id,
                                                                float cost_bias,
                                                                const Filter& filter) const {
  if (cluster_id < 0) {
    throw std::invalid_argument(
        format_message("cluster_id must be non-negative, got {}", cluster_id));
  }
  const float weight = cost_weight(cost_bias);

  std::vector<RankedModel> ranking;
  std::size_t n_eligible = 0;
  for (std::size_t i = 0; i < models_.size(); ++i) n_eligible += filter.admits(i) ? 1 : 0;
  ranking.reserve(n_eligible);
  const auto cluster = static_cast<std::size_t>(cluster_id);
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (!filter.admits(i)) continue;
    const ModelFeatures& model = models_[i];
    if (cluster >= model.error_rates.size()) {
      throw std::invalid_argument(
          format_message("cluster_id {} is out of bounds for model '{}' which has {} error rates",
                         cluster_id, model.model_id, model.error_rates.size()));
    }
    const float error_rate = model.error_rates[cluster];
    const float normalized_cost =
        cost_range_ > 0.0f ? (model.cost_per_1m_tokens() - min_cost_) / cost_range_ : 0.0f;
    // Two roundings, a product then a sum (the library never fuses them), so
    // scores are the same on every machine.
    const float score = normalized_cost * weight + error_rate;
    ranking.push_back({i, score, error_rate, normalized_cost});
  }
  // Stable: equal scores keep checkpoint order at any length. Unvalidated
  // checkpoints may hold NaN rates or prices, for which `<` is no strict weak
  // order; a merge sort stays in bounds and deterministic where std::sort need not.
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const RankedModel& a, const RankedModel& b) { return a.score < b.score; });
  return ranking;
}

std::vector<ModelScore> ModelScorer::rank(std::int32_t cluster_id, float cost_bias,
                                          const std::vector<std::string>& models) const {
  const std::vector<RankedModel> ranking = rank_models(cluster_id, cost_bias, filter_for(models));
  std::vector<ModelScore> scores;
  scores.reserve(ranking.size());
  for (const RankedModel& entry : ranking) {
    const ModelFeatures& model = models_[entry.index];
    scores.push_back({model.model_id, entry.score, entry.error_rate, 1.0f - entry.error_rate,
                      model.cost_per_1m_tokens(), entry.normalized_cost});
  }
  return scores;
}

std::vector<std::string> ModelScorer::ranked_ids(std::int32_t cluster_id, float cost_bias,
                                                 const std::vector<std::string>& models) const {
  return ranked_ids(cluster_id, cost_bias, filter_for(models));
}

std::vector<std::string> ModelScorer::ranked_ids(std::int32_t cluster_id, float cost_bias,
                                                 const Filter& filter) const {
  const std::vector<RankedModel> ranking = rank_models(cluster_id, cost_bias, filter);
  std::vector<std::string> ids;
  ids.reserve(ranking.size());
  for (const RankedModel& entry : ranking) ids.push_back(models_[entry.index].model_id);
  return ids;
}

std::vector<std::int32_t> ModelScorer::ranked_indices(std::int32_t cluster_id, float cost_bias,
                                                      const Filter& filter) const {
  const std::vector<RankedModel> ranking = rank_models(cluster_id, cost_bias, filter);
  std::vector<std::int32_t> indices;
  indices.reserve(ranking.size());
  // Model counts are 32-bit throughout, so a position fits.
  for (const RankedModel& entry : ranking) {
    indices.push_back(static_cast<std::int32_t>(entry.index));
  }
  return indices;
}

}  // namespace solvane
