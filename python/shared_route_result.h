#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/ranked_route.h"
#include "engine/route_result.h"

namespace solvane::python {

// The model ids and rankings that the results of one batch share. Never
// changed once built, so results on any thread read it without a lock; the
// last result that refers to it frees it.
struct SharedRankings {
  // The engine's table of ids, shared with the engine and its other answers.
  std::shared_ptr<const std::vector<std::string>> model_ids;
  // Positions in model_ids, best first, one per cluster id.
  std::vector<std::vector<std::int32_t>> rankings;
};

// A route() call's ranking as model positions: in place for up to kInline
// models, so the answer of a typical engine costs no allocation beyond its
// Python object; in one block of its own for more.
class OwnRanking {
 public:
  static constexpr std::size_t kInline = 16;

  // Room for `n_models` positions.
  explicit OwnRanking(std::size_t n_models)
      : spilled_(n_models > kInline ? std::make_unique<std::int32_t[]>(n_models) : nullptr) {}

  std::int32_t* data() { return spilled_ ? spilled_.get() : inline_; }
  const std::int32_t* data() const { return spilled_ ? spilled_.get() : inline_; }

 private:
  std::int32_t inline_[kInline];
  std::unique_ptr<std::int32_t[]> spilled_;
};

// What RouteResult32 and RouteResult64 hold. A row of a batch, whose model
// ids and ranking live in a table shared with the other rows; the answer of
// a route() call, its ranking its own and its ids the engine's table (no id
// is copied for either); or an answer moved in whole (an unpickled result).
// Python reads the ids through the accessors, which the bindings turn into
// new str objects on each access.
template <typename T>
class SharedRouteResult {
 public:
  // A row of a batch, answered by its cluster's ranking in `shared`.
  SharedRouteResult(std::shared_ptr<const SharedRankings> shared, std::int32_t cluster_id,
                    T cluster_distance)
      : answer_(BatchRow{&shared->rankings[static_cast<std::size_t>(cluster_id)], std::move(shared),
                         cluster_id, cluster_distance}) {}

  // A route() call's answer: `route` ranks positions in `*model_ids`, held in `ranking`.
  SharedRouteResult(std::shared_ptr<const std::vector<std::string>> model_ids,
                    const RankedRoute<T>& route, OwnRanking&& ranking)
      : answer_(std::in_place_type<RoutedRow>, std::move(model_ids), route, std::move(ranking)) {}

  explicit SharedRouteResult(RouteResult<T>&& answer) : answer_(std::move(answer)) {}

  // The eligible models, best first: the selected model, then the alternatives.
  std::size_t n_ranked() const {
    if (const BatchRow* row = std::get_if<BatchRow>(&answer_)) return row->ranking->size();
    if (const RoutedRow* row = std::get_if<RoutedRow>(&answer_)) return row->route.n_ranked;
    const RouteResult<T>& one = std::get<RouteResult<T>>(answer_);
    // An empty selected model with no alternatives is no ranking; one with
    // alternatives is a model whose id is empty (an unvalidated checkpoint).
    const bool is_ranked = !one.selected_model.empty() || !one.alternatives.empty();
    return is_ranked ? one.alternatives.size() + 1 : 0;
  }
  std::string_view ranked_id(std::size_t rank) const {
    if (const BatchRow* row = std::get_if<BatchRow>(&answer_)) {
      return (*row->shared->model_ids)[static_cast<std::size_t>((*row->ranking)[rank])];
    }
    if (const RoutedRow* row = std::get_if<RoutedRow>(&answer_)) {
      return (*row->model_ids)[static_cast<std::size_t>(row->ranking.data()[rank])];
    }
    const RouteResult<T>& one = std::get<RouteResult<T>>(answer_);
    return rank == 0 ? one.selected_model : one.alternatives[rank - 1];
  }
  // Empty when no model is eligible.
  std::string_view selected_model() const {
    return n_ranked() == 0 ? std::string_view() : ranked_id(0);
  }
  std::int32_t cluster_id() const {
    if (const BatchRow* row = std::get_if<BatchRow>(&answer_)) return row->cluster_id;
    if (const RoutedRow* row = std::get_if<RoutedRow>(&answer_)) return row->route.cluster_id;
    return std::get<RouteResult<T>>(answer_).cluster_id;
  }
  T cluster_distance() const {
    if (const BatchRow* row = std::get_if<BatchRow>(&answer_)) return row->cluster_distance;
    if (const RoutedRow* row = std::get_if<RoutedRow>(&answer_)) {
      return row->route.cluster_distance;
    }
    return std::get<RouteResult<T>>(answer_).cluster_distance;
  }

 private:
  struct BatchRow {
    // Points into *shared, which the row keeps alive.
    const std::vector<std::int32_t>* ranking;
    std::shared_ptr<const SharedRankings> shared;
    std::int32_t cluster_id;
    T cluster_distance;
  };
  struct RoutedRow {
    RoutedRow(std::shared_ptr<const std::vector<std::string>> ids, const RankedRoute<T>& answer,
              OwnRanking&& own)
        : model_ids(std::move(ids)), route(answer), ranking(std::move(own)) {}
    std::shared_ptr<const std::vector<std::string>> model_ids;
    RankedRoute<T> route;
    OwnRanking ranking;
  };
  std::variant<BatchRow, RoutedRow, RouteResult<T>> answer_;
};

}  // namespace solvane::python
