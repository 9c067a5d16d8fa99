// Reading a checkpoint from JSON text. Every lookup and conversion goes
// through the library's own getters, so a document of the wrong shape fails
// with the library's error kind, number and text; the reader adds only the
// shape tests of the centers and ends with validate().
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.h"
#include "checkpoint/checkpoint.h"
#include "formats/file_io.h"
#include "formats/reader_defaults.h"

// The library's exceptions reach callers unchanged, so their texts are part
// of this reader's behaviour: they are those of 3.12 (3.11.2, for one, words
// the empty-input error differently).
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 12,
              "the JSON reader's error texts follow nlohmann JSON 3.12");

namespace solvane {
namespace {

using nlohmann::json;
namespace defaults = reader_defaults;

// value() converts a present key with the default's type, so the string
// defaults must be std::string, not views.
std::string text_or(const json& object, const char* key, std::string_view fallback) {
  return object.value(key, std::string(fallback));
}

// The library turns a float into an int32 with a plain cast, which is
// undefined beyond the int32 range ("n_clusters": 1e10). A float is truncated
// toward zero and keeps its low 32 bits, as an out-of-range integer does; any
// other value converts through the library, with its errors.
std::int32_t to_int32(const json& value) {
  if (!value.is_number_float()) return value.get<std::int32_t>();
  // Exact, and within (-2^32, 2^32).
  const double low_bits = std::fmod(std::trunc(value.get<double>()), 4294967296.0);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(low_bits)));
}

std::int32_t int_or(const json& object, const char* key, std::int32_t fallback) {
  // On anything but an object, value() raises the library's "cannot use value()".
  if (!object.is_object()) return object.value(key, fallback);
  const auto found = object.find(key);
  return found == object.end() ? fallback : to_int32(*found);
}

EmbeddingConfig read_embedding(const json& object) {
  EmbeddingConfig embedding;
  embedding.model = object.at("model").get<std::string>();
  embedding.dtype = text_or(object, "dtype", defaults::kDtype);
  embedding.trust_remote_code = object.value("trust_remote_code", defaults::kTrustRemoteCode);
  return embedding;
}

ClusteringConfig read_clustering(const json& object) {
  ClusteringConfig clustering;
  clustering.n_clusters = to_int32(object.at("n_clusters"));
  clustering.random_state = int_or(object, "random_state", defaults::kRandomState);
  clustering.max_iter = int_or(object, "max_iter", defaults::kMaxIter);
  clustering.n_init = int_or(object, "n_init", defaults::kNInit);
  clustering.algorithm = text_or(object, "algorithm", defaults::kAlgorithm);
  clustering.normalization = text_or(object, "normalization", defaults::kNormalization);
  return clustering;
}

RoutingConfig read_routing(const json& object) {
  RoutingConfig routing;
  routing.cost_bias_min = object.value("cost_bias_min", defaults::kCostBiasMin);
  routing.cost_bias_max = object.value("cost_bias_max", defaults::kCostBiasMax);
  return routing;
}

std::vector<ModelFeatures> read_models(const json& value) {
  // Read in place: a copy of the array would recurse through however deep its
  // elements nest, and a hostile text can exhaust the stack that way. Anything
  // but an array fails the conversion with the library's "type must be array"
  // before any copying.
  if (!value.is_array()) static_cast<void>(value.get<json::array_t>());
  std::vector<ModelFeatures> models;
  models.reserve(value.size());
  for (const json& element : value) {
    ModelFeatures model;
    model.model_id = element.at("model_id").get<std::string>();
    model.cost_per_1m_input_tokens = element.at("cost_per_1m_input_tokens").get<float>();
    model.cost_per_1m_output_tokens = element.at("cost_per_1m_output_tokens").get<float>();
    model.error_rates = element.at("error_rates").get<std::vector<float>>();
    models.push_back(std::move(model));
  }
  return models;
}

template <typename T>
T convert(const json& value) {
  return value.get<T>();
}

template <>
std::int32_t convert<std::int32_t>(const json& value) {
  return to_int32(value);
}

template <>
std::vector<std::int32_t> convert<std::vector<std::int32_t>>(const json& value) {
  // Anything but an array fails with the library's "type must be array".
  if (!value.is_array()) return value.get<std::vector<std::int32_t>>();
  std::vector<std::int32_t> values;
  values.reserve(value.size());
  for (const json& element : value) values.push_back(to_int32(element));
  return values;
}

// A metric counts only when its key is present and not null.
template <typename T>
std::optional<T> read_metric(const json& metrics, const char* key) {
  const auto found = metrics.find(key);
  if (found == metrics.end() || found->is_null()) return std::nullopt;
  return convert<T>(*found);
}

TrainingMetrics read_metrics(const json& value) {
  TrainingMetrics metrics;
  // Metrics are descriptive: anything but an object means none were recorded.
  if (!value.is_object()) return metrics;
  metrics.n_samples = read_metric<std::int32_t>(value, "n_samples");
  metrics.cluster_sizes = read_metric<std::vector<std::int32_t>>(value, "cluster_sizes");
  metrics.silhouette_score = read_metric<float>(value, "silhouette_score");
  metrics.inertia = read_metric<float>(value, "inertia");
  return metrics;
}

template <typename T>
Matrix<T> convert_centers(const json& rows, std::size_t n_rows, std::size_t n_cols) {
  Matrix<T> centers(n_rows, n_cols);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const json& row = rows[i];
    for (std::size_t j = 0; j < n_cols; ++j) {
      centers.data[i * n_cols + j] = row[j].get<T>();
    }
  }
  return centers;
}

// Every shape test runs before any element is converted, so a ragged row is
// reported even when an earlier element is not a number.
ClusterCenters read_centers(const json& root, std::int32_t n_clusters, const std::string& dtype) {
  const auto found = root.find("cluster_centers");
  if (found == root.end()) {
    throw std::invalid_argument("Missing required field: cluster_centers");
  }
  const json& rows = *found;
  if (!rows.is_array() || rows.empty()) {
    throw std::invalid_argument("cluster_centers must be a non-empty array");
  }
  if (n_clusters < 1) {
    throw std::invalid_argument(format_message("n_clusters must be positive, got {}", n_clusters));
  }
  const auto n_rows = static_cast<std::size_t>(n_clusters);
  if (rows.size() != n_rows) {
    throw std::invalid_argument(format_message("cluster_centers has {} rows but n_clusters is {}",
                                               rows.size(), n_clusters));
  }
  if (!rows[0].is_array() || rows[0].empty()) {
    throw std::invalid_argument("cluster_centers[0] must be a non-empty array");
  }
  const std::size_t n_cols = rows[0].size();
  for (std::size_t i = 0; i < n_rows; ++i) {
    const json& row = rows[i];
    if (!row.is_array()) {
      throw std::invalid_argument(format_message("cluster_centers[{}] is not an array", i));
    }
    if (row.size() != n_cols) {
      throw std::invalid_argument(format_message(
          "cluster_centers[{}] has {} columns but expected {}", i, row.size(), n_cols));
    }
  }
  if (defaults::reads_double_centers(dtype)) return convert_centers<double>(rows, n_rows, n_cols);
  return convert_centers<float>(rows, n_rows, n_cols);
}

}  // namespace

SolvaneCheckpoint SolvaneCheckpoint::from_json_string(const std::string& json_str) {
  const json root = json::parse(json_str);
  SolvaneCheckpoint checkpoint;
  // The first lookup on the root is value(): a root that is not an object
  // fails here with the library's "cannot use value()".
  checkpoint.version = text_or(root, "version", defaults::kVersion);
  checkpoint.embedding = read_embedding(root.at("embedding"));
  checkpoint.clustering = read_clustering(root.at("clustering"));
  checkpoint.routing = read_routing(root.at("routing"));
  checkpoint.models = read_models(root.at("models"));
  if (root.contains("metrics")) checkpoint.metrics = read_metrics(root.at("metrics"));
  checkpoint.cluster_centers =
      read_centers(root, checkpoint.clustering.n_clusters, checkpoint.embedding.dtype);
  checkpoint.validate();
  return checkpoint;
}

SolvaneCheckpoint SolvaneCheckpoint::from_json_file(const std::string& path) {
  std::ifstream file;
  if (can_name_a_file(path)) file.open(path, std::ios::binary);
  if (!file.is_open()) {
    throw std::runtime_error(format_message("Failed to open checkpoint file: {}", path));
  }
  // Streamed to the end rather than sized, so pipes and generated files read too.
  std::ostringstream text;
  text << file.rdbuf();
  return from_json_string(std::move(text).str());
}

}  // namespace solvane
