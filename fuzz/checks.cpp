#include "fuzz/checks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/message.h"
#include "base/utf8.h"
#include "checkpoint/checkpoint.h"
#include "engine/solvane.h"

namespace solvane::fuzz {

namespace {

[[noreturn]] void fail(std::string what) { throw Violation{std::move(what)}; }

std::string describe(const std::exception& e) {
  return format_message("{} \"{}\"", typeid(e).name(), e.what());
}

// ---- Reading ----------------------------------------------------------------

// What Python shows of a failure's message: always text without NUL, and the
// message itself whenever that already is text.
void check_message_text(const std::exception& e) {
  const std::string_view message = e.what();
  const std::string shown = escape_invalid_utf8(message);
  if (!is_valid_utf8(shown) || shown.find('\0') != std::string::npos ||
      (is_valid_utf8(message) && shown != message)) {
    fail("message shown as " + shown + " for " + describe(e));
  }
}

// The checkpoint, or nothing when the read failed in a way the JSON reader
// specifies: its own checks and validation (std::invalid_argument) or the
// JSON library's errors. Anything else is a violation.
std::optional<SolvaneCheckpoint> read_json(std::string_view bytes) {
  try {
    return SolvaneCheckpoint::from_json_string(std::string(bytes));
  } catch (const nlohmann::json::exception& e) {
    check_message_text(e);
    return std::nullopt;
  } catch (const std::invalid_argument& e) {
    check_message_text(e);
    return std::nullopt;
  } catch (const std::exception& e) {
    fail("JSON reader: unspecified failure " + describe(e));
  }
}

// As read_json for MessagePack: unpacking errors (truncated, malformed, over
// the unpack limits), conversion errors, a missing required key, a string
// that is not text and the center checks.
std::optional<SolvaneCheckpoint> read_msgpack(std::string_view bytes) {
  try {
    return SolvaneCheckpoint::from_msgpack_bytes(std::string(bytes));
  } catch (const msgpack::unpack_error&) {
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    if (!std::string_view(e.what()).starts_with("invalid UTF-8 in ")) {
      fail("MessagePack reader: unspecified failure " + describe(e));
    }
    return std::nullopt;
  } catch (const msgpack::type_error&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    fail("MessagePack reader: unspecified failure " + describe(e));
  }
}

template <typename Fn>
void visit_centers(const SolvaneCheckpoint& checkpoint, Fn&& fn) {
  std::visit(fn, checkpoint.cluster_centers);
}

bool precision_follows_dtype(const SolvaneCheckpoint& checkpoint) {
  const bool is_double = std::holds_alternative<Matrix<double>>(checkpoint.cluster_centers);
  return is_double == (checkpoint.embedding.dtype == "float64");
}

// Whether every string of the checkpoint is text Python can read.
bool has_valid_strings(const SolvaneCheckpoint& c) {
  bool valid = is_valid_utf8(c.version) && is_valid_utf8(c.embedding.model) &&
               is_valid_utf8(c.embedding.dtype) && is_valid_utf8(c.clustering.algorithm) &&
               is_valid_utf8(c.clustering.normalization);
  for (const ModelFeatures& m : c.models) valid = valid && is_valid_utf8(m.model_id);
  return valid;
}

// What every checkpoint from the MessagePack reader has: rows equal to
// n_clusters and at least 1, columns, the whole payload, and the precision
// that the dtype chooses.
void check_msgpack_shape(const SolvaneCheckpoint& checkpoint) {
  visit_centers(checkpoint, [&](const auto& centers) {
    if (centers.rows < 1 || centers.cols < 1 ||
        centers.rows != static_cast<std::size_t>(checkpoint.clustering.n_clusters) ||
        centers.data.size() != centers.rows * centers.cols) {
      fail(format_message("MessagePack reader: matrix {}x{} with {} values for n_clusters {}",
                          centers.rows, centers.cols, centers.data.size(),
                          checkpoint.clustering.n_clusters));
    }
  });
  if (!precision_follows_dtype(checkpoint)) {
    fail("MessagePack reader: center precision disagrees with dtype " + checkpoint.embedding.dtype);
  }
  if (!has_valid_strings(checkpoint)) {
    fail("MessagePack reader: accepted a string that is not text");
  }
}

bool validates(const SolvaneCheckpoint& checkpoint) {
  try {
    checkpoint.validate();
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::exception& e) {
    fail("validate: unspecified failure " + describe(e));
  }
}

// ---- Comparing ----------------------------------------------------------------

template <typename T>
bool same_bits(T a, T b) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

// Scalars written as numbers come back bit for bit; a NaN may come back as
// another NaN (a signalling one is quieted on the way).
bool same_float(float a, float b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_float);
}

bool same_optional(const std::optional<float>& a, const std::optional<float>& b) {
  return a.has_value() == b.has_value() && (!a || same_float(*a, *b));
}

bool same_centers(const ClusterCenters& a, const ClusterCenters& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        const auto& y = std::get<std::decay_t<decltype(x)>>(b);
        // The payload is copied byte for byte, NaN bits included.
        return x.rows == y.rows && x.cols == y.cols && x.data.size() == y.data.size() &&
               std::memcmp(x.data.data(), y.data.data(), x.data.size() * sizeof(x.data.front())) ==
                   0;
      },
      a);
}

// The name of the first field in which the two differ, or "" when equal.
std::string first_difference(const SolvaneCheckpoint& a, const SolvaneCheckpoint& b) {
  if (a.version != b.version) return "version";
  if (a.embedding.model != b.embedding.model) return "embedding.model";
  if (a.embedding.dtype != b.embedding.dtype) return "embedding.dtype";
  if (a.embedding.trust_remote_code != b.embedding.trust_remote_code) {
    return "embedding.trust_remote_code";
  }
  const ClusteringConfig& p = a.clustering;
  const ClusteringConfig& q = b.clustering;
  if (p.n_clusters != q.n_clusters || p.random_state != q.random_state ||
      p.max_iter != q.max_iter || p.n_init != q.n_init || p.algorithm != q.algorithm ||
      p.normalization != q.normalization) {
    return "clustering";
  }
  if (!same_float(a.routing.cost_bias_min, b.routing.cost_bias_min) ||
      !same_float(a.routing.cost_bias_max, b.routing.cost_bias_max)) {
    return "routing";
  }
  if (a.models.size() != b.models.size()) return "models";
  for (std::size_t i = 0; i < a.models.size(); ++i) {
    const ModelFeatures& m = a.models[i];
    const ModelFeatures& n = b.models[i];
    if (m.model_id != n.model_id || !same_floats(m.error_rates, n.error_rates) ||
        !same_float(m.cost_per_1m_input_tokens, n.cost_per_1m_input_tokens) ||
        !same_float(m.cost_per_1m_output_tokens, n.cost_per_1m_output_tokens)) {
      return format_message("models[{}]", i);
    }
  }
  if (a.metrics.n_samples != b.metrics.n_samples ||
      a.metrics.cluster_sizes != b.metrics.cluster_sizes ||
      !same_optional(a.metrics.silhouette_score, b.metrics.silhouette_score) ||
      !same_optional(a.metrics.inertia, b.metrics.inertia)) {
    return "metrics";
  }
  if (!same_centers(a.cluster_centers, b.cluster_centers)) return "cluster_centers";
  return "";
}

bool is_all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Whether every floating-point value of the checkpoint is finite: only then
// does JSON (which writes NaN and infinities as null) promise a round trip.
bool is_all_finite(const SolvaneCheckpoint& c) {
  bool finite = std::isfinite(c.routing.cost_bias_min) && std::isfinite(c.routing.cost_bias_max);
  for (const ModelFeatures& m : c.models) {
    finite = finite && is_all_finite(m.error_rates) && std::isfinite(m.cost_per_1m_input_tokens) &&
             std::isfinite(m.cost_per_1m_output_tokens);
  }
  finite = finite && std::isfinite(c.metrics.silhouette_score.value_or(0.0f)) &&
           std::isfinite(c.metrics.inertia.value_or(0.0f));
  visit_centers(c, [&](const auto& centers) {
    for (const auto v : centers.data) finite = finite && std::isfinite(v);
  });
  return finite;
}


// ---- Writing and reading back -------------------------------------------------

// MessagePack promises a field-for-field round trip when the precision
// follows the dtype and rows == n_clusters >= 1 with at least one column.
void check_msgpack_round_trip(const SolvaneCheckpoint& checkpoint) {
  std::string bytes;
  try {
    bytes = checkpoint.to_msgpack_bytes();
  } catch (const std::exception& e) {
    fail("MessagePack writer: failure on an ordinary checkpoint " + describe(e));
  }
  bool is_promised = precision_follows_dtype(checkpoint);
  visit_centers(checkpoint, [&](const auto& centers) {
    is_promised = is_promised && centers.rows >= 1 && centers.cols >= 1 &&
                  centers.rows == static_cast<std::size_t>(checkpoint.clustering.n_clusters);
  });
  const std::optional<SolvaneCheckpoint> back = read_msgpack(bytes);
  if (!is_promised) return;
  if (!back) fail("MessagePack round trip: the written bytes do not read back");
  const std::string difference = first_difference(checkpoint, *back);
  if (!difference.empty()) fail("MessagePack round trip: " + difference + " differs");
}

// JSON writes any checkpoint whose strings are valid UTF-8 and refuses the
// others with the library's error; a valid checkpoint whose numbers are all
// finite reads back bit for bit.
void check_json_round_trip(const SolvaneCheckpoint& checkpoint) {
  const bool has_valid_text = has_valid_strings(checkpoint);
  std::string text;
  try {
    text = checkpoint.to_json_string();
  } catch (const nlohmann::json::type_error& e) {
    if (has_valid_text) fail("JSON writer: refused valid UTF-8 " + describe(e));
    return;
  } catch (const std::exception& e) {
    fail("JSON writer: unspecified failure " + describe(e));
  }
  if (!has_valid_text) fail("JSON writer: wrote a string that is not valid UTF-8");
  const std::optional<SolvaneCheckpoint> back = read_json(text);
  if (!is_all_finite(checkpoint) || !validates(checkpoint)) return;
  if (!back) fail("JSON round trip: the written text does not read back");
  const std::string difference = first_difference(checkpoint, *back);
  if (!difference.empty()) fail("JSON round trip: " + difference + " differs");
}

// ---- Routing -------------------------------------------------------------------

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

// Runs a request, keeping the failures the engine specifies for it as
// outcomes: "no valid cluster", and (only on a checkpoint that does not
// validate) a model without a rate for the cluster.
template <typename T, typename Fn>
std::vector<Outcome<T>> outcomes_of(bool is_valid, Fn&& request) {
  try {
    std::vector<Outcome<T>> outcomes;
    for (RouteResult<T>& result : request()) outcomes.push_back({std::move(result), ""});
    return outcomes;
  } catch (const std::invalid_argument& e) {
    if (is_valid || std::string_view(e.what()).substr(0, 11) != "cluster_id ") {
      fail("route: unexpected std::invalid_argument " + describe(e));
    }
    return {Outcome<T>{{}, e.what()}};
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) != "no valid cluster") {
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
// route() answered, with every score the scorer's float32 formula of the
// entry's own values and the weight the routing bounds give.
template <typename T>
void check_explanation(const Solvane<T>& engine, const SolvaneCheckpoint& c, const T* row,
                       float bias, const std::vector<std::string>& filter,
                       const Outcome<T>& routed) {
  RouteExplanation<T> explanation;
  try {
    explanation = engine.explain(row, static_cast<std::size_t>(engine.embedding_dim()), bias,
                                 filter);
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
  const float weight = (c.routing.cost_bias_max - low) * bias + low;
  if (!same_float(explanation.cost_weight, weight)) fail("explain: another cost weight");
  for (const ModelScore& entry : explanation.ranking) {
    const float product = entry.normalized_cost * explanation.cost_weight;
    if (!same_float(entry.score, product + entry.error_rate)) {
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
  const std::vector<Outcome<T>> batch = outcomes_of<T>(
      is_valid, [&] { return engine.route_batch(rows.data(), order.size(), d, bias, filter); });
  if (batch != expected) {
    fail(format_message("route_batch of {} rows: differs from routing them one by one",
                        order.size()));
  }
}

template <typename T>
constexpr const char* kDtypeOf = std::is_same_v<T, float> ? "float32" : "float64";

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

  std::vector<std::string> ids = engine.get_supported_models();
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  const std::vector<std::vector<std::string>> filters = {
      {},
      ids,
      reversed,
      {ids.empty() ? std::string() : ids.front(), "no/such-model", ids.empty() ? "" : ids.front()},
      {""}};

  const std::vector<T> data = embeddings_for(centers, bytes);
  const auto seed = static_cast<unsigned char>(bytes.empty() ? 0 : bytes[0]);
  for (std::size_t f = 0; f < filters.size(); ++f) {
    // Filters 1 and 2 list the same models in opposite orders and share biases,
    // so their answers must agree.
    const std::size_t bias_group = f == 2 ? 1 : f;
    const float batch_bias = bias_value(static_cast<unsigned char>(seed + bias_group));
    std::vector<Outcome<T>> per_row;
    for (std::size_t i = 0; i < kEmbeddings; ++i) {
      const T* row = data.data() + i * d;
      const float bias = bias_value(static_cast<unsigned char>(seed + 7 * i + 3 * bias_group));
      const Outcome<T> single =
          outcomes_of<T>(is_valid, [&] {
            return std::vector<RouteResult<T>>{engine.route(row, d, bias, filters[f])};
          }).front();
      check_answer(checkpoint, centers, row, filters[f], single);
      check_explanation(engine, checkpoint, row, bias, filters[f], single);
      if (f == 2) {
        const Outcome<T> forward =
            outcomes_of<T>(is_valid, [&] {
              return std::vector<RouteResult<T>>{engine.route(row, d, bias, filters[1])};
            }).front();
        if (!(forward == single)) fail("route: the answer depends on the order of the filter");
      }
      per_row.push_back(outcomes_of<T>(is_valid, [&] {
                          return std::vector<RouteResult<T>>{
                              engine.route(row, d, batch_bias, filters[f])};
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
      check_batch(engine, data, d, order, per_row, batch_bias, filters[f], is_valid);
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

}  // namespace

void check_json_reader(std::string_view bytes) {
  const std::optional<SolvaneCheckpoint> checkpoint = read_json(bytes);
  if (checkpoint && !validates(*checkpoint)) fail("JSON reader: returned an invalid checkpoint");
}

void check_msgpack_reader(std::string_view bytes) {
  const std::optional<SolvaneCheckpoint> checkpoint = read_msgpack(bytes);
  if (checkpoint) check_msgpack_shape(*checkpoint);
}

void check_round_trip(std::string_view bytes) {
  if (bytes.empty()) return;
  const bool is_json = (static_cast<unsigned char>(bytes[0]) & 1u) == 0;
  const std::string_view document = bytes.substr(1);
  const std::optional<SolvaneCheckpoint> checkpoint =
      is_json ? read_json(document) : read_msgpack(document);
  if (!checkpoint) return;
  if (is_json && !validates(*checkpoint)) fail("JSON reader: returned an invalid checkpoint");
  if (!is_json) check_msgpack_shape(*checkpoint);

  const bool is_valid = is_json || validates(*checkpoint);
  check_engine<float>(*checkpoint, is_valid, bytes);
  check_engine<double>(*checkpoint, is_valid, bytes);
  check_msgpack_round_trip(*checkpoint);
  check_json_round_trip(*checkpoint);
}

}  // namespace solvane::fuzz
