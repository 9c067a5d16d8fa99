#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/route_result.h"

namespace solvane::python {

// The model ids and rankings that the results of one batch share. Never
// changed once built, so results on any thread read it without a lock; the
// last result that refers to it frees it.
struct SharedRankings {
  std::vector<std::string> model_ids;
  // Positions in model_ids, best first, one per cluster id.
  std::vector<std::vector<std::int32_t>> rankings;
};

// What RouteResult32 and RouteResult64 hold: a row of a batch, whose model
// ids live in a table shared with the other rows, so a batch copies each id
// once rather than once per row; or the one answer of a route() call, moved
// in whole (its ids are never copied, and it needs no table). Python reads
// the ids through the accessors, which the bindings turn into new str
// objects on each access.
template <typename T>
class SharedRouteResult {
 public:
  // A row of a batch, answered by its cluster's ranking in `shared`.
  SharedRouteResult(std::shared_ptr<const SharedRankings> shared, std::int32_t cluster_id,
                    T cluster_distance)
      : answer_(BatchRow{&shared->rankings[static_cast<std::size_t>(cluster_id)], std::move(shared),
                         cluster_id, cluster_distance}) {}

  explicit SharedRouteResult(RouteResult<T>&& answer) : answer_(std::move(answer)) {}

  // The eligible models, best first: the selected model, then the alternatives.
  std::size_t n_ranked() const {
    if (const BatchRow* row = std::get_if<BatchRow>(&answer_)) return row->ranking->size();
    const RouteResult<T>& one = std::get<RouteResult<T>>(answer_);
    // An empty selected model with no alternatives is no ranking; one with
    // alternatives is a model whose id is empty (an unvalidated checkpoint).
    const bool is_ranked = !one.selected_model.empty() || !one.alternatives.empty();
    return is_ranked ? one.alternatives.size() + 1 : 0;
  }
  std::string_view ranked_id(std::size_t rank) const {
    if (const BatchRow* row = std::get_if<BatchRow>(&answer_)) {
      return row->shared->model_ids[static_cast<std::size_t>((*row->ranking)[rank])];
    }
    const RouteResult<T>& one = std::get<RouteResult<T>>(answer_);
    return rank == 0 ? one.selected_model : one.alternatives[rank - 1];
  }
  // Empty when no model is eligible.
  std::string_view selected_model() const {
    return n_ranked() == 0 ? std::string_view() : ranked_id(0);
  }
  std::int32_t cluster_id() const {
    const BatchRow* row = std::get_if<BatchRow>(&answer_);
    return row ? row->cluster_id : std::get<RouteResult<T>>(answer_).cluster_id;
  }
  T cluster_distance() const {
    const BatchRow* row = std::get_if<BatchRow>(&answer_);
    return row ? row->cluster_distance : std::get<RouteResult<T>>(answer_).cluster_distance;
  }

 private:
  struct BatchRow {
    // Points into *shared, which the row keeps alive.
    const std::vector<std::int32_t>* ranking;
    std::shared_ptr<const SharedRankings> shared;
    std::int32_t cluster_id;
    T cluster_distance;
  };
  std::variant<BatchRow, RouteResult<T>> answer_;
};

}  // namespace solvane::python
