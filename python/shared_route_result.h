#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/route_result.h"

namespace solvane::python {

// The model ids and rankings that the results of one call share. Never
// changed once built, so results on any thread read it without a lock; the
// last result that refers to it frees it.
struct SharedRankings {
  std::vector<std::string> model_ids;
  // Positions in model_ids, best first; for a batch, one per cluster id.
  std::vector<std::vector<std::int32_t>> rankings;
};

// What RouteResult32 and RouteResult64 hold: an answer whose model ids are
// positions in a table shared with the other answers of its call, so a batch
// copies each id once rather than once per row. Python reads the ids through
// the accessors, which the bindings turn into new str objects on each access.
template <typename T>
class SharedRouteResult {
 public:
  // `ranking` must be one of `shared`'s rankings: the shared pointer keeps it alive.
  SharedRouteResult(std::shared_ptr<const SharedRankings> shared,
                    const std::vector<std::int32_t>& ranking, std::int32_t cluster_id,
                    T cluster_distance)
      : shared_(std::move(shared)),
        ranking_(&ranking),
        cluster_id_(cluster_id),
        cluster_distance_(cluster_distance) {}

  // One answer with a table of its own, its ids moved there.
  static SharedRouteResult from_result(RouteResult<T>&& result) {
    auto shared = std::make_shared<SharedRankings>();
    std::vector<std::int32_t>& ranking = shared->rankings.emplace_back();
    // An empty selected model with no alternatives is no ranking; one that
    // has alternatives is a model whose id is empty (an unvalidated checkpoint).
    if (!result.selected_model.empty() || !result.alternatives.empty()) {
      shared->model_ids.reserve(result.alternatives.size() + 1);
      shared->model_ids.push_back(std::move(result.selected_model));
      for (std::string& id : result.alternatives) shared->model_ids.push_back(std::move(id));
      for (std::size_t i = 0; i < shared->model_ids.size(); ++i) {
        ranking.push_back(static_cast<std::int32_t>(i));
      }
    }
    return SharedRouteResult(std::move(shared), ranking, result.cluster_id,
                             result.cluster_distance);
  }

  // The eligible models, best first: the selected model, then the alternatives.
  std::size_t n_ranked() const { return ranking_->size(); }
  std::string_view ranked_id(std::size_t rank) const {
    return shared_->model_ids[static_cast<std::size_t>((*ranking_)[rank])];
  }
  // Empty when no model is eligible.
  std::string_view selected_model() const {
    return ranking_->empty() ? std::string_view() : ranked_id(0);
  }
  std::int32_t cluster_id() const { return cluster_id_; }
  T cluster_distance() const { return cluster_distance_; }

 private:
  std::shared_ptr<const SharedRankings> shared_;
  // Points into *shared_.
  const std::vector<std::int32_t>* ranking_;
  std::int32_t cluster_id_;
  T cluster_distance_;
};

}  // namespace solvane::python
