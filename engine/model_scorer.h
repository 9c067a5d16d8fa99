#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint.h"

namespace solvane {

// One entry of a ranking; lower score is better.
struct ModelScore {
  std::string model_id;
  float score = 0.0f;
  float error_rate = 0.0f;
  float accuracy = 0.0f;
  float cost_per_1m_tokens = 0.0f;
  float normalized_cost = 0.0f;
};

// Ranks a checkpoint's models for a cluster by error rate plus the cost
// weight times the price normalised over all models.
class ModelScorer {
 public:
  // Copies the models and computes the price bounds over all of them.
  void set_models(const std::vector<ModelFeatures>& models);
  void set_cost_bias_bounds(float cost_bias_min, float cost_bias_max);

  // The weight of the normalised price in every score for `cost_bias`. Not
  // clamped: a bias outside [0, 1] extrapolates linearly.
  float cost_weight(float cost_bias) const;

  // Eligible models (all, or those named in `models`) ranked by score,
  // equal scores in checkpoint order. Throws std::invalid_argument for a
  // negative cluster or an eligible model without a rate for it.
  std::vector<ModelScore> rank(std::int32_t cluster_id, float cost_bias,
                               const std::vector<std::string>& models) const;
  // The model ids of rank() in the same order, with the same errors; the
  // engine's per-route path, which needs nothing else of the entries.
  std::vector<std::string> ranked_ids(std::int32_t cluster_id, float cost_bias,
                                      const std::vector<std::string>& models) const;

  // A filter of model ids resolved against the models once, so a batch of
  // rankings does not look every id up again for every row.
  class Filter {
   public:
    explicit Filter(std::vector<bool> admitted, bool is_active)
        : admitted_(std::move(admitted)), is_active_(is_active) {}
    bool admits(std::size_t model_index) const { return !is_active_ || admitted_[model_index]; }

   private:
    std::vector<bool> admitted_;
    bool is_active_;
  };
  // An empty list admits every model.
  Filter filter_for(const std::vector<std::string>& models) const;
  std::vector<std::string> ranked_ids(std::int32_t cluster_id, float cost_bias,
                                      const Filter& filter) const;
  // The same ranking as positions in models(), for callers that name models
  // by index or reuse one ranking for many rows.
  std::vector<std::int32_t> ranked_indices(std::int32_t cluster_id, float cost_bias,
                                           const Filter& filter) const;
  // ranked_indices() written to out[0 .. n), n returned; `out` has room for
  // every model. Allocates nothing for up to kStackModels models, so the
  // per-route path can rank into a buffer of its own.
  std::size_t rank_into(std::int32_t cluster_id, float cost_bias, const Filter& filter,
                        std::int32_t* out) const;
  static constexpr std::size_t kStackModels = 64;

  const std::vector<ModelFeatures>& models() const { return models_; }

 private:
  // A ranking entry that names its model by position in models_.
  struct RankedModel {
    std::size_t index;
    float score;
    float error_rate;
    float normalized_cost;
  };
  std::vector<RankedModel> rank_models(std::int32_t cluster_id, float cost_bias,
                                       const Filter& filter) const;
  // Throws the negative-cluster error.
  void require_cluster(std::int32_t cluster_id) const;
  // Model i's score for `cluster`, its normalised price into *normalized_cost
  // when given; throws when the model has no rate for the cluster.
  float model_score(std::size_t i, std::size_t cluster, float weight,
                    float* normalized_cost) const;

  std::vector<ModelFeatures> models_;
  float min_cost_ = 0.0f;
  float max_cost_ = 0.0f;
  float cost_range_ = 0.0f;
  float cost_bias_min_ = 0.0f;
  float cost_bias_max_ = 0.0f;
};

}  // namespace solvane
