#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/cluster_backend.h"
#include "checkpoint/checkpoint.h"
#include "engine/model_scorer.h"
#include "engine/ranked_batch.h"
#include "engine/ranked_route.h"
#include "engine/result.h"
#include "engine/route_columns.h"
#include "engine/route_explanation.h"
#include "engine/route_result.h"

namespace solvane {

// The routing engine for checkpoints of precision T (float: float32, double:
// float64). Built once, immutable afterwards: concurrent routes are safe.
template <typename T>
class Solvane {
 public:
  // Takes the checkpoint over; returns the engine, or the reason it could not
  // be built (wrong dtype, centers of the other precision, memory).
  static Result<Solvane> from_checkpoint(SolvaneCheckpoint checkpoint);

  Solvane(Solvane&&) noexcept = default;
  Solvane& operator=(Solvane&&) noexcept = default;
  Solvane(const Solvane&) = delete;
  Solvane& operator=(const Solvane&) = delete;

  // Nearest cluster of `embedding` and the models ranked for it. Throws
  // std::invalid_argument for a NaN or infinite `cost_bias` (before any other
  // check, in every operation that takes one), a length other than
  // embedding_dim() or a model without an error rate for the cluster, and
  // std::runtime_error "no valid cluster".
  RouteResult<T> route(const T* embedding, std::size_t length, float cost_bias,
                       const std::vector<std::string>& models) const;
  // route() with the ranking as positions in model_ids(), written to
  // ranking[0 .. n_ranked): the same checks, errors and answer, with no id
  // copied and nothing allocated for engines of up to
  // ModelScorer::kStackModels models. `ranking` has room for n_models().
  RankedRoute<T> route_ranked(const T* embedding, std::size_t length, float cost_bias,
                              const std::vector<std::string>& models,
                              std::int32_t* ranking) const;
  // route() for each of `rows` row-major embeddings of `cols` values; the
  // first failing row ends the call. With no rows only the bias is checked.
  std::vector<RouteResult<T>> route_batch(const T* data, std::size_t rows, std::size_t cols,
                                          float cost_bias,
                                          const std::vector<std::string>& models) const;
  // route_batch() as columns, with the first `n_alternatives` alternatives
  // of each row as model positions, at most the number of models minus one;
  // the same checks, errors and row order. Throws std::invalid_argument for a
  // negative `n_alternatives`, std::overflow_error when the alternatives
  // table would not fit the address space.
  RouteColumns<T> route_batch_columns(const T* data, std::size_t rows, std::size_t cols,
                                      float cost_bias, const std::vector<std::string>& models,
                                      std::int32_t n_alternatives) const;

  // route_batch() with each reached cluster's ranking kept once and every row
  // naming its cluster: the same checks, errors and row order, and each model
  // id copied once per call, not once per row. Empty for no rows.
  RankedBatch<T> route_batch_ranked(const T* data, std::size_t rows, std::size_t cols,
                                    float cost_bias, const std::vector<std::string>& models) const;

  // The checkpoint the engine was built from, as it was taken over.
  const SolvaneCheckpoint& checkpoint() const { return checkpoint_; }
  // route() with its scores: the same checks and exceptions in the same
  // order, the same ranking, and every entry's values as the scorer computed
  // them.
  RouteExplanation<T> explain(const T* embedding, std::size_t length, float cost_bias,
                              const std::vector<std::string>& models) const;

  // Model ids in checkpoint order.
  std::vector<std::string> get_supported_models() const;
  // The same ids in one table that never changes, so answers can name models
  // by position and keep the table alive after the engine is gone.
  const std::shared_ptr<const std::vector<std::string>>& model_ids() const { return model_ids_; }
  std::size_t n_models() const { return model_ids_->size(); }
  std::int32_t n_clusters() const;
  std::int32_t embedding_dim() const { return embedding_dim_; }
  // "float32" or "float64".
  const char* dtype() const;

 private:
  Solvane();
  // Throws the dimension mismatch unless `length` equals embedding_dim().
  void check_length(std::size_t length) const;
  // The result for one assigned embedding: "no valid cluster", or the ranking.
  RouteResult<T> rank_for(const ClusterAssignment<T>& assignment, float cost_bias,
                          const ModelScorer::Filter& filter) const;
  // Assigns and ranks `rows` embeddings whose bias and length are checked;
  // leaves the batch's model_ids empty.
  RankedBatch<T> rank_rows(const T* data, std::size_t rows, float cost_bias,
                           const std::vector<std::string>& models) const;
  // Assigns `rows` embeddings a chunk at a time and hands each row's
  // assignment, in row order, to `visit(row, assignment)`.
  template <typename Visit>
  void for_each_assignment(const T* data, std::size_t rows, Visit&& visit) const;

  std::unique_ptr<IClusterBackendT<T>> backend_;
  ModelScorer scorer_;
  std::shared_ptr<const std::vector<std::string>> model_ids_;
  SolvaneCheckpoint checkpoint_;
  std::int32_t embedding_dim_ = 0;
};

extern template class Solvane<float>;
extern template class Solvane<double>;

}  // namespace solvane
