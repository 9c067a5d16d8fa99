#include "fuzz/oracles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/solvane.h"

namespace solvane::fuzz {

namespace {

template <typename T>
struct Outcome {
  RouteResult<T> result;
  // The message of what the request threw; empty when it answered.
  std::string error;

  bool operator==(const Outcome& other) const {
    return error == other.error && result.selected_model == other.result.selected_model &&
           result.alternatives == other.result.alternatives &&
           result.cluster_id == other.result.cluster_id &&
           same_bits(result.cluster_distance, other.result.cluster_distance);
  }
};

// Runs a request with `bias`, keeping the failures the engine specifies for
// it as outcomes: the refusal of a NaN or infinite bias (always, and only
// then), "no valid cluster", and (only on a checkpoint that does not
// validate) a model without a rate for the cluster.
template <typename T, typename Fn>
std::vector<Outcome<T>> outcomes_of(bool is_valid, float bias, Fn&& request) {
  const bool is_refused_bias = !std::isfinite(bias);
  try {
    std::vector<Outcome<T>> outcomes;
    for (RouteResult<T>& result : request()) outcomes.push_back({std::move(result), ""});
    if (is_refused_bias) fail("route: answered with a non-finite cost_bias");
    return outcomes;
  } catch (const std::invalid_argument& e) {
    if (is_refused_bias) {
      if (e.what() != format_message("cost_bias must be a finite number, got {}", bias)) {
        fail("route: wrong refusal of a non-finite cost_bias " + describe(e));
      }
      return {Outcome<T>{{}, e.what()}};
    }
    if (is_valid || std::string_view(e.what()).substr(0, 11) != "cluster_id ") {
      fail("route: unexpected std::invalid_argument " + describe(e));
    }
    return {Outcome<T>{{}, e.what()}};
  } catch (const std::runtime_error& e) {
    if (is_refused_bias || std::string_view(e.what()) != "no valid cluster") {
      fail("route: unexpected std::runtime_error " + describe(e));
    }
    return {Outcome<T>{{}, e.what()}};
  } catch (const std::exception& e) {
    fail("route: unspecified failure " + describe(e));
  }
}

template <typename T>
T special_value(unsigned char k) {
  using L = std::numeric_limits<T>;
  const T values[] = {
      T(0),          -T(0),          T(1),     T(-1),       T(0.5),          L::quiet_NaN(),
      L::infinity(), -L::infinity(), L::max(), L::lowest(), L::denorm_min(), L::min(),
      T(1e-30),      T(1e30),        T(3),     T(-7)};
  return values[k % (sizeof values / sizeof values[0])];
}

float bias_value(unsigned char k) {
  using L = std::numeric_limits<float>;
  const float values[] = {0.0f,           0.5f,           1.0f,     -1.0f,
                          2.0f,           1e30f,          -1e30f,   L::infinity(),
                          -L::infinity(), L::quiet_NaN(), L::max(), L::denorm_min()};
  return values[k % (sizeof values / sizeof values[0])];
}

constexpr std::size_t kEmbeddings = 6;

// Rows of the request matrix: centers 0 and n - 1 exactly, values taken from
// the input (special values, then small numbers), the latter with one NaN,
// and all infinities.
template <typename T>
std::vector<T> embeddings_for(const Matrix<T>& centers, std::string_view bytes) {
  const std::size_t d = centers.cols;
  std::vector<T> data(kEmbeddings * d);
  std::copy_n(centers.data.begin(), d, data.begin());
  std::copy_n(centers.data.begin() + static_cast<std::ptrdiff_t>((centers.rows - 1) * d), d,
              data.begin() + static_cast<std::ptrdiff_t>(d));
  for (std::size_t j = 0; j < d; ++j) {
    const auto byte = static_cast<unsigned char>(bytes.empty() ? 0 : bytes[j % bytes.size()]);
    data[2 * d + j] = special_value<T>(byte);
    data[3 * d + j] = static_cast<T>(static_cast<signed char>(byte)) * T(0.125);
    data[4 * d + j] = data[3 * d + j];
    data[5 * d + j] = std::numeric_limits<T>::infinity();
  }
  data[4 * d + (bytes.size() % d)] = std::numeric_limits<T>::quiet_NaN();
  return data;
}

bool is_finite_row(const auto* row, std::size_t d) {
  return std::all_of(row, row + d, [](auto v) { return std::isfinite(v); });
}

// The eligible model ids (all models for an empty filter), sorted, to compare
// with a ranking as multisets.
std::vector<std::string> eligible_ids(const SolvaneCheckpoint& c,
                                      const std::vector<std::string>& filter) {
  std::vector<std::string> ids;
  for (const ModelFeatures& m : c.models) {
    if (filter.empty() || std::find(filter.begin(), filter.end(), m.model_id) != filter.end()) {
      ids.push_back(m.model_id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

template <typename T>
void check_answer(const SolvaneCheckpoint& c, const Matrix<T>& centers, const T* row,
                  const std::vector<std::string>& filter, const Outcome<T>& outcome) {
  const std::size_t d = centers.cols;
  if (!outcome.error.empty()) {
    if (outcome.error == "no valid cluster" && is_finite_row(row, d) &&
        std::equal(row, row + d, centers.data.begin()) && is_finite_row(centers.data.data(), d)) {
      fail("route: no cluster for an embedding equal to center 0");
    }
    return;
  }
  const RouteResult<T>& r = outcome.result;
  if (r.cluster_id < 0 || static_cast<std::size_t>(r.cluster_id) >= centers.rows ||
      !(r.cluster_distance >= 0)) {
    fail(format_message("route: cluster {} at distance {} of {} clusters", r.cluster_id,
                        static_cast<double>(r.cluster_distance), centers.rows));
  }
  // A center that equals the embedding is at distance 0, and ties keep the
  // lowest index, so center 0 itself wins.
  if (is_finite_row(centers.data.data(), d) && std::equal(row, row + d, centers.data.begin()) &&
      (r.cluster_id != 0 || r.cluster_distance != 0)) {
    fail(format_message("route: center 0 routed to cluster {} at distance {}", r.cluster_id,
                        static_cast<double>(r.cluster_distance)));
  }
  // The selected model may be the empty id: only the eligible models tell
  // whether there is a ranking at all.
  const std::vector<std::string> eligible = eligible_ids(c, filter);
  std::vector<std::string> ranked = r.alternatives;
  if (!eligible.empty()) ranked.push_back(r.selected_model);
  std::sort(ranked.begin(), ranked.end());
  if (ranked != eligible || (eligible.empty() && !r.selected_model.empty())) {
    fail("route: the ranking is not the eligible models");
  }
}

// explain() of the same request fails with the same error, or ranks as
// route() answered, with the weight the routing bounds give and every score
// the scorer's float32 formula of its entry's values (the same operations in
// the same order, so the same bits, NaN included).
template <typename T>
void check_explanation(const Solvane<T>& engine, const SolvaneCheckpoint& c, const T* row,
                       float bias, const std::vector<std::string>& filter,
                       const Outcome<T>& routed) {
  RouteExplanation<T> explanation;
  try {
    explanation =
        engine.explain(row, static_cast<std::size_t>(engine.embedding_dim()), bias, filter);
  } catch (const std::exception& e) {
    if (routed.error != e.what()) fail("explain: failed where route did not " + describe(e));
    return;
  }
  if (!routed.error.empty()) fail("explain: answered where route failed: " + routed.error);
  std::vector<std::string> ids;
  for (const ModelScore& entry : explanation.ranking) ids.push_back(entry.model_id);
  std::vector<std::string> expected;
  if (!ids.empty()) expected.push_back(routed.result.selected_model);
  expected.insert(expected.end(), routed.result.alternatives.begin(),
                  routed.result.alternatives.end());
  if (ids != expected || explanation.cluster_id != routed.result.cluster_id ||
      !same_bits(explanation.cluster_distance, routed.result.cluster_distance)) {
    fail("explain: differs from route");
  }
  const float low = c.routing.cost_bias_min;
  if (!same_bits(explanation.cost_weight, (c.routing.cost_bias_max - low) * bias + low)) {
    fail("explain: another cost weight");
  }
  for (const ModelScore& entry : explanation.ranking) {
    const float weighted = entry.normalized_cost * explanation.cost_weight;
    if (!same_bits(entry.score, weighted + entry.error_rate)) {
      fail("explain: a score that is not its entry's formula, for " + entry.model_id);
    }
  }
}

// A batch of the rows `order` names (rows of `data`) answers as they did one
// by one (`per_row`), or fails as the first of them that failed.
template <typename T>
void check_batch(const Solvane<T>& engine, const std::vector<T>& data, std::size_t d,
                 const std::vector<std::size_t>& order, const std::vector<Outcome<T>>& per_row,
                 float bias, const std::vector<std::string>& filter, bool is_valid) {
  std::vector<T> rows;
  rows.reserve(order.size() * d);
  for (const std::size_t i : order) {
    rows.insert(rows.end(), data.begin() + static_cast<std::ptrdiff_t>(i * d),
                data.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
  }
  std::vector<Outcome<T>> expected;
  for (const std::size_t i : order) {
    if (!per_row[i].error.empty()) {
      expected = {per_row[i]};
      break;
    }
    expected.push_back(per_row[i]);
  }
  const std::vector<Outcome<T>> batch = outcomes_of<T>(is_valid, bias, [&] {
    return engine.route_batch(rows.data(), order.size(), d, bias, filter);
  });
  if (batch != expected) {
    fail(format_message("route_batch of {} rows: differs from routing them one by one",
                        order.size()));
  }
}

template <typename T>
constexpr const char* kDtypeOf = std::is_same_v<T, float> ? "float32" : "float64";

}  // namespace

template <typename T>
void check_engine(const SolvaneCheckpoint& checkpoint, bool is_valid, std::string_view bytes) {
  Result<Solvane<T>> built = Solvane<T>::from_checkpoint(checkpoint);
  if (checkpoint.embedding.dtype != kDtypeOf<T>) {
    const std::string expected = format_message(
        std::is_same_v<T, float>
            ? "Solvane<float> requires float32 checkpoint, but checkpoint dtype is {}"
            : "Solvane<double> requires float64 checkpoint, but checkpoint dtype is {}",
        checkpoint.embedding.dtype);
    if (built.has_value() || built.error() != expected) fail("from_checkpoint: wrong refusal");
    return;
  }
  // Both readers give the centers the dtype's precision, so the engine builds.
  if (!built.has_value()) fail("from_checkpoint: refused a readable checkpoint: " + built.error());
  const Solvane<T> engine = std::move(built).take_value();
  const auto& centers = std::get<Matrix<T>>(checkpoint.cluster_centers);
  const std::size_t d = centers.cols;
  if (static_cast<std::size_t>(engine.n_clusters()) != centers.rows ||
      static_cast<std::size_t>(engine.embedding_dim()) != d) {
    fail("engine: dimensions differ from the checkpoint's");
  }

  const std::vector<std::string> ids = engine.get_supported_models();
  const std::string first = ids.empty() ? std::string() : ids.front();
  // Each case takes the biases of the case `biases_of` names: itself, or an
  // earlier case that lists the same models in another order, whose answers
  // must then agree with its own.
  struct FilterCase {
    std::vector<std::string> models;
    std::size_t biases_of;
  };
  const FilterCase filters[] = {
      {{}, 0},                                                  // every model
      {ids, 1},                                                 // every id, in order
      {std::vector<std::string>(ids.rbegin(), ids.rend()), 1},  // the same ids reversed
      {{first, "no/such-model", first}, 3},                     // a repeat, an unknown id
      {{""}, 4},                                                // the empty id
  };

  const std::vector<T> data = embeddings_for(centers, bytes);
  const auto seed = static_cast<unsigned char>(bytes.empty() ? 0 : bytes[0]);
  for (const FilterCase& filter : filters) {
    const std::vector<std::string>& models = filter.models;
    const std::size_t group = filter.biases_of;
    const std::vector<std::string>& group_models = filters[group].models;
    const float batch_bias = bias_value(static_cast<unsigned char>(seed + group));
    std::vector<Outcome<T>> per_row;
    for (std::size_t i = 0; i < kEmbeddings; ++i) {
      const T* row = data.data() + i * d;
      const float bias = bias_value(static_cast<unsigned char>(seed + 7 * i + 3 * group));
      const Outcome<T> single =
          outcomes_of<T>(is_valid, bias, [&] {
            return std::vector<RouteResult<T>>{engine.route(row, d, bias, models)};
          }).front();
      check_answer(checkpoint, centers, row, models, single);
      check_explanation(engine, checkpoint, row, bias, models, single);
      if (&group_models != &models) {
        const Outcome<T> forward =
            outcomes_of<T>(is_valid, bias, [&] {
              return std::vector<RouteResult<T>>{engine.route(row, d, bias, group_models)};
            }).front();
        if (!(forward == single)) fail("route: the answer depends on the order of the filter");
      }
      per_row.push_back(outcomes_of<T>(is_valid, batch_bias, [&] {
                          return std::vector<RouteResult<T>>{
                              engine.route(row, d, batch_bias, models)};
                        }).front());
    }
    // Batches of these rows: as given, and over 64 rows (the engine assigns
    // rows a chunk at a time) with and without a failing row in the second chunk.
    std::vector<std::size_t> in_order(kEmbeddings), tiled(70), failing_late(70);
    for (std::size_t i = 0; i < kEmbeddings; ++i) in_order[i] = i;
    // Rows 0, 1 and 3 are the ones most likely to route.
    for (std::size_t i = 0; i < tiled.size(); ++i) {
      tiled[i] = failing_late[i] = std::size_t{i % 3 == 2 ? 3 : i % 3};
    }
    failing_late[66] = 4;
    for (const auto& order : {in_order, tiled, failing_late}) {
      check_batch(engine, data, d, order, per_row, batch_bias, models, is_valid);
    }
  }

  // A wrong length is refused before any value is read.
  const std::vector<T> longer(d + 1, T(0));
  try {
    engine.route(longer.data(), d + 1, 0.5f, {});
    fail("route: accepted an embedding of the wrong length");
  } catch (const std::invalid_argument& e) {
    if (std::string(e.what()) != format_message("dimension mismatch: {} vs {}", d, d + 1)) {
      fail("route: wrong dimension message " + describe(e));
    }
  }
}

template void check_engine<float>(const SolvaneCheckpoint&, bool, std::string_view);
template void check_engine<double>(const SolvaneCheckpoint&, bool, std::string_view);

}  // namespace solvane::fuzz
