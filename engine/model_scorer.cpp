#include "engine/model_scorer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "base/message.h"

namespace solvane {

namespace {

// Sorts positions a[0 .. n) by scores[position], equal scores in their
// given order, for scores that are never NaN. Insertion sort on runs of
// kRun, merged through a buffer that grows once per thread.
void stable_sort_by_score(std::int32_t* a, std::size_t n, const float* scores) {
  constexpr std::size_t kRun = 32;
  const auto score = [scores](std::int32_t i) { return scores[static_cast<std::size_t>(i)]; };
  for (std::size_t first = 0; first < n; first += kRun) {
    const std::size_t last = std::min(n, first + kRun);
    for (std::size_t i = first + 1; i < last; ++i) {
      const std::int32_t key = a[i];
      const float key_score = score(key);
      std::size_t j = i;
      for (; j > first && key_score < score(a[j - 1]); --j) a[j] = a[j - 1];
      a[j] = key;
    }
  }
  if (n <= kRun) return;
  thread_local std::vector<std::int32_t> buffer;
  if (buffer.size() < n) buffer.resize(n);
  std::int32_t* from = a;
  std::int32_t* to = buffer.data();
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t first = 0; first < n; first += 2 * width) {
      const std::size_t middle = std::min(n, first + width);
      const std::size_t last = std::min(n, first + 2 * width);
      // Ties take the left run first, which keeps the sort stable.
      std::merge(from + first, from + middle, from + middle, from + last, to + first,
                 [&](std::int32_t x, std::int32_t y) { return score(x) < score(y); });
    }
    std::swap(from, to);
  }
  if (from != a) std::copy_n(from, n, a);
}

}  // namespace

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

void ModelScorer::require_cluster(std::int32_t cluster_id) const {
  if (cluster_id < 0) {
    throw std::invalid_argument(
        format_message("cluster_id must be non-negative, got {}", cluster_id));
  }
}

float ModelScorer::model_score(std::size_t i, std::size_t cluster, float weight,
                               float* normalized_cost) const {
  const ModelFeatures& model = models_[i];
  if (cluster >= model.error_rates.size()) {
    throw std::invalid_argument(
        format_message("cluster_id {} is out of bounds for model '{}' which has {} error rates",
                       cluster, model.model_id, model.error_rates.size()));
  }
  const float normalized =
      cost_range_ > 0.0f ? (model.cost_per_1m_tokens() - min_cost_) / cost_range_ : 0.0f;
  if (normalized_cost != nullptr) *normalized_cost = normalized;
  // Two roundings, a product then a sum (the library never fuses them), so
  // scores are the same on every machine.
  return normalized * weight + model.error_rates[cluster];
}

std::vector<ModelScorer::RankedModel> ModelScorer::rank_models(std::int32_t cluster_id,
                                                                float cost_bias,
                                                                const Filter& filter) const {
  require_cluster(cluster_id);
  const float weight = cost_weight(cost_bias);

  std::vector<RankedModel> ranking;
  std::size_t n_eligible = 0;
  for (std::size_t i = 0; i < models_.size(); ++i) n_eligible += filter.admits(i) ? 1 : 0;
  ranking.reserve(n_eligible);
  const auto cluster = static_cast<std::size_t>(cluster_id);
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (!filter.admits(i)) continue;
    float normalized_cost = 0.0f;
    const float score = model_score(i, cluster, weight, &normalized_cost);
    ranking.push_back({i, score, models_[i].error_rates[cluster], normalized_cost});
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
  const std::vector<std::int32_t> ranking = ranked_indices(cluster_id, cost_bias, filter);
  std::vector<std::string> ids;
  ids.reserve(ranking.size());
  for (const std::int32_t index : ranking) {
    ids.push_back(models_[static_cast<std::size_t>(index)].model_id);
  }
  return ids;
}

std::vector<std::int32_t> ModelScorer::ranked_indices(std::int32_t cluster_id, float cost_bias,
                                                      const Filter& filter) const {
  std::vector<std::int32_t> indices(models_.size());
  indices.resize(rank_into(cluster_id, cost_bias, filter, indices.data()));
  return indices;
}

std::size_t ModelScorer::rank_into(std::int32_t cluster_id, float cost_bias, const Filter& filter,
                                   std::int32_t* out) const {
  require_cluster(cluster_id);
  const float weight = cost_weight(cost_bias);
  const auto cluster = static_cast<std::size_t>(cluster_id);
  // Scores by model position: on the stack for the usual few models, else in
  // this thread's own buffer, which grows to the largest model count it meets.
  float stack_scores[kStackModels];
  float* scores = stack_scores;
  if (models_.size() > kStackModels) {
    thread_local std::vector<float> heap_scores;
    if (heap_scores.size() < models_.size()) heap_scores.resize(models_.size());
    scores = heap_scores.data();
  }
  std::size_t n = 0;
  bool is_ordered = true;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (!filter.admits(i)) continue;
    scores[i] = model_score(i, cluster, weight, nullptr);
    is_ordered = is_ordered && !std::isnan(scores[i]);
    // Model counts are 32-bit throughout, so a position fits.
    out[n++] = static_cast<std::int32_t>(i);
  }
  if (!is_ordered) {
    // A NaN score (an unvalidated checkpoint) leaves `<` without a strict
    // weak order, where sorts of different designs may disagree: the merge
    // sort of rank_models() keeps the order every ranking has always had.
    const std::vector<RankedModel> ranking = rank_models(cluster_id, cost_bias, filter);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(ranking[i].index);
    return n;
  }
  // With every score ordered, any stable sort gives rank_models()'s order.
  stable_sort_by_score(out, n, scores);
  return n;
}

}  // namespace solvane
