#include "engine/solvane.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "base/message.h"
#include "engine/batch_rankings.h"

namespace solvane {

namespace {

// The checkpoint dtype each engine precision serves, and the refusal of any other.
template <typename T>
struct Precision;

template <>
struct Precision<float> {
  static constexpr const char* kDtype = "float32";
  static constexpr std::string_view kWrongDtype =
      "Solvane<float> requires float32 checkpoint, but checkpoint dtype is {}";
};

template <>
struct Precision<double> {
  static constexpr const char* kDtype = "float64";
  static constexpr std::string_view kWrongDtype =
      "Solvane<double> requires float64 checkpoint, but checkpoint dtype is {}";
};

// A negative id means the backend found no comparable center.
std::int32_t require_cluster(std::int32_t cluster_id) {
  if (cluster_id < 0) throw std::runtime_error("no valid cluster");
  return cluster_id;
}

// A NaN bias makes every score NaN, which leaves the ranking in checkpoint
// order, and an infinite one scores the cheapest model 0 x inf = NaN: either
// answer would look like a decision. Checked before anything else, in every
// operation that takes a bias.
void require_finite_cost_bias(float cost_bias) {
  if (!std::isfinite(cost_bias)) {
    throw std::invalid_argument(
        format_message("cost_bias must be a finite number, got {}", cost_bias));
  }
}

}  // namespace

template <typename T>
Solvane<T>::Solvane()
    : backend_(make_cluster_backend<T>()),
      model_ids_(std::make_shared<const std::vector<std::string>>()) {}

template <typename T>
Result<Solvane<T>> Solvane<T>::from_checkpoint(SolvaneCheckpoint checkpoint) {
  // Exact bytes: "Float32" or "float32 " is refused like any other dtype.
  if (checkpoint.embedding.dtype != Precision<T>::kDtype) {
    return Result<Solvane>::failure(
        format_message(Precision<T>::kWrongDtype, checkpoint.embedding.dtype));
  }
  // Construction reports failure as a value; the checkpoint is taken as it is
  // (validation is a separate step the caller chooses).
  try {
    Solvane engine;
    engine.checkpoint_ = std::move(checkpoint);
    // Centers of the other precision throw std::bad_variant_access here.
    const auto& centers = std::get<Matrix<T>>(engine.checkpoint_.cluster_centers);
    // Counts narrow to their low 32 bits, as everywhere a count is reported.
    engine.embedding_dim_ = static_cast<std::int32_t>(centers.cols);
    engine.backend_->load_centers(centers.data.data(), static_cast<std::int32_t>(centers.rows),
                                  static_cast<std::int32_t>(centers.cols));
    engine.scorer_.set_models(engine.checkpoint_.models);
    engine.model_ids_ =
        std::make_shared<const std::vector<std::string>>(engine.get_supported_models());
    engine.scorer_.set_cost_bias_bounds(engine.checkpoint_.routing.cost_bias_min,
                                        engine.checkpoint_.routing.cost_bias_max);
    return Result<Solvane>::success(std::move(engine));
  } catch (const std::exception& e) {
    return Result<Solvane>::failure(e.what());
  }
}

template <typename T>
void Solvane<T>::check_length(std::size_t length) const {
  // The backend reads embedding_dim() values without knowing the length.
  if (length != static_cast<std::size_t>(embedding_dim_)) {
    throw std::invalid_argument(
        format_message("dimension mismatch: {} vs {}", embedding_dim_, length));
  }
}

template <typename T>
RouteResult<T> Solvane<T>::rank_for(const ClusterAssignment<T>& assignment, float cost_bias,
                                    const ModelScorer::Filter& filter) const {
  std::vector<std::string> ranked =
      scorer_.ranked_ids(require_cluster(assignment.cluster_id), cost_bias, filter);
  RouteResult<T> result;
  if (!ranked.empty()) {
    result.selected_model = std::move(ranked.front());
    ranked.erase(ranked.begin());
    result.alternatives = std::move(ranked);
  }
  result.cluster_id = assignment.cluster_id;
  result.cluster_distance = assignment.distance;
  return result;
}

template <typename T>
RouteResult<T> Solvane<T>::route(const T* embedding, std::size_t length, float cost_bias,
                                 const std::vector<std::string>& models) const {
  require_finite_cost_bias(cost_bias);
  check_length(length);
  return rank_for(backend_->assign(embedding), cost_bias, scorer_.filter_for(models));
}

template <typename T>
RankedRoute<T> Solvane<T>::route_ranked(const T* embedding, std::size_t length, float cost_bias,
                                        const std::vector<std::string>& models,
                                        std::int32_t* ranking) const {
  require_finite_cost_bias(cost_bias);
  check_length(length);
  const ClusterAssignment<T> assignment = backend_->assign(embedding);
  RankedRoute<T> route;
  route.n_ranked = scorer_.rank_into(require_cluster(assignment.cluster_id), cost_bias,
                                     scorer_.filter_for(models), ranking);
  route.cluster_id = assignment.cluster_id;
  route.cluster_distance = assignment.distance;
  return route;
}

template <typename T>
RouteExplanation<T> Solvane<T>::explain(const T* embedding, std::size_t length, float cost_bias,
                                        const std::vector<std::string>& models) const {
  require_finite_cost_bias(cost_bias);
  check_length(length);
  const ClusterAssignment<T> assignment = backend_->assign(embedding);
  RouteExplanation<T> explanation;
  // rank() orders the entries as ranked_ids() orders route()'s ids: both sort
  // the one ranking of rank_models().
  explanation.ranking = scorer_.rank(require_cluster(assignment.cluster_id), cost_bias, models);
  explanation.cluster_id = assignment.cluster_id;
  explanation.cluster_distance = assignment.distance;
  explanation.cost_weight = scorer_.cost_weight(cost_bias);
  return explanation;
}

template <typename T>
template <typename Visit>
void Solvane<T>::for_each_assignment(const T* data, std::size_t rows, Visit&& visit) const {
  // Rows are assigned a chunk at a time, so each center block the kernels
  // load serves several rows.
  constexpr std::size_t kRowsPerChunk = IClusterBackendT<T>::kBatchRows;
  const auto cols = static_cast<std::size_t>(embedding_dim_);
  ClusterAssignment<T> assignments[kRowsPerChunk];
  for (std::size_t first = 0; first < rows; first += kRowsPerChunk) {
    const std::size_t count = std::min(kRowsPerChunk, rows - first);
    backend_->assign_batch(data + first * cols, count, assignments);
    for (std::size_t i = 0; i < count; ++i) visit(first + i, assignments[i]);
  }
}

template <typename T>
RankedBatch<T> Solvane<T>::rank_rows(const T* data, std::size_t rows, float cost_bias,
                                     const std::vector<std::string>& models) const {
  RankedBatch<T> batch;
  batch.cluster_id.resize(rows);
  batch.cluster_distance.resize(rows);
  const ModelScorer::Filter filter = scorer_.filter_for(models);
  BatchRankings rankings(scorer_, cost_bias, filter, n_clusters());
  // Rows are ranked in order, so the first failing row ends the call as
  // routing each row alone would.
  for_each_assignment(data, rows, [&](std::size_t row, const ClusterAssignment<T>& assignment) {
    rankings.for_cluster(require_cluster(assignment.cluster_id));
    batch.cluster_id[row] = assignment.cluster_id;
    batch.cluster_distance[row] = assignment.distance;
  });
  batch.rankings = std::move(rankings).take_rankings();
  return batch;
}

template <typename T>
RankedBatch<T> Solvane<T>::route_batch_ranked(const T* data, std::size_t rows, std::size_t cols,
                                              float cost_bias,
                                              const std::vector<std::string>& models) const {
  require_finite_cost_bias(cost_bias);
  // With no rows nothing but the bias is checked, so a wrong `cols` passes unnoticed.
  if (rows == 0) return {};
  // Every row has the same length, so the first row's check is every row's.
  check_length(cols);
  RankedBatch<T> batch = rank_rows(data, rows, cost_bias, models);
  batch.model_ids = model_ids_;
  return batch;
}

template <typename T>
std::vector<RouteResult<T>> Solvane<T>::route_batch(const T* data, std::size_t rows,
                                                    std::size_t cols, float cost_bias,
                                                    const std::vector<std::string>& models) const {
  const RankedBatch<T> batch = route_batch_ranked(data, rows, cols, cost_bias, models);
  std::vector<RouteResult<T>> results(rows);
  for (std::size_t row = 0; row < rows; ++row) {
    RouteResult<T>& result = results[row];
    result.cluster_id = batch.cluster_id[row];
    result.cluster_distance = batch.cluster_distance[row];
    const std::vector<std::int32_t>& ranking =
        batch.rankings[static_cast<std::size_t>(result.cluster_id)];
    if (ranking.empty()) continue;
    // Each result owns copies of its ids, as a RouteResult must.
    const std::vector<std::string>& ids = *batch.model_ids;
    result.selected_model = ids[static_cast<std::size_t>(ranking.front())];
    result.alternatives.reserve(ranking.size() - 1);
    for (auto it = ranking.begin() + 1; it != ranking.end(); ++it) {
      result.alternatives.push_back(ids[static_cast<std::size_t>(*it)]);
    }
  }
  return results;
}

template <typename T>
RouteColumns<T> Solvane<T>::route_batch_columns(const T* data, std::size_t rows, std::size_t cols,
                                                float cost_bias,
                                                const std::vector<std::string>& models,
                                                std::int32_t n_alternatives) const {
  require_finite_cost_bias(cost_bias);
  if (n_alternatives < 0) {
    throw std::invalid_argument(
        format_message("alternatives must be non-negative, got {}", n_alternatives));
  }
  RouteColumns<T> columns;
  // A row has at most n_models - 1 alternatives, so wider columns would hold
  // only padding: a width passed on from a request allocates nothing beyond.
  const std::size_t n_models = scorer_.models().size();
  const auto width =
      std::min(static_cast<std::size_t>(n_alternatives), n_models > 0 ? n_models - 1 : 0);
  columns.n_alternatives = width;
  if (rows == 0) return columns;
  check_length(cols);
  if (width > 0 && rows > std::numeric_limits<std::size_t>::max() / width) {
    throw std::overflow_error("alternatives table size exceeds the address space");
  }
  RankedBatch<T> batch = rank_rows(data, rows, cost_bias, models);
  columns.model_index.resize(rows);
  columns.alternatives.assign(rows * width, -1);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::vector<std::int32_t>& ranking =
        batch.rankings[static_cast<std::size_t>(batch.cluster_id[row])];
    columns.model_index[row] = ranking.empty() ? -1 : ranking.front();
    const std::size_t n_ranked = ranking.empty() ? 0 : std::min(width, ranking.size() - 1);
    if (n_ranked > 0) {
      std::copy_n(ranking.begin() + 1, n_ranked, columns.alternatives.data() + row * width);
    }
  }
  columns.cluster_id = std::move(batch.cluster_id);
  columns.cluster_distance = std::move(batch.cluster_distance);
  return columns;
}

template <typename T>
std::vector<std::string> Solvane<T>::get_supported_models() const {
  std::vector<std::string> ids;
  ids.reserve(checkpoint_.models.size());
  for (const ModelFeatures& model : checkpoint_.models) ids.push_back(model.model_id);
  return ids;
}

template <typename T>
std::int32_t Solvane<T>::n_clusters() const {
  return backend_->n_clusters();
}

template <typename T>
const char* Solvane<T>::dtype() const {
  return Precision<T>::kDtype;
}

template class Solvane<float>;
template class Solvane<double>;

}  // namespace solvane
