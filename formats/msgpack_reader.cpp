// Reading a checkpoint from MessagePack bytes. Values go through the
// library's standard conversions, so a value of the wrong kind fails with
// msgpack::type_error and a missing required key with std::out_of_range from
// the keyed lookup. The reader applies only its own checks on the centers and
// on the text of strings, and does not validate.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <msgpack.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.h"
#include "base/utf8.h"
#include "checkpoint/checkpoint.h"
#include "formats/file_io.h"
#include "formats/reader_defaults.h"

namespace solvane {
namespace {

namespace defaults = reader_defaults;

// The objects in a map are shallow: they stay valid only while the handle
// that owns the unpacked tree is alive.
using ObjectMap = std::map<std::string, msgpack::object>;

// The payload is copied into the matrix as raw bytes.
static_assert(std::endian::native == std::endian::little, "the centers payload is little-endian");

ObjectMap as_map(const msgpack::object& object) { return object.as<ObjectMap>(); }

template <typename T>
T value_or(const ObjectMap& map, const char* key, T fallback) {
  const auto found = map.find(key);
  return found == map.end() ? fallback : found->second.as<T>();
}

// The format takes a string's bytes unchanged, but every string of a
// checkpoint is text that Python must be able to read: one that is not valid
// UTF-8 is refused now, naming its field, rather than failing at each later
// read from Python.
// `field` names the field, its "{}" filled with `index` (a model's position).
template <typename... Index>
std::string text(const msgpack::object& object, std::string_view field, const Index&... index) {
  std::string value = object.as<std::string>();
  if (!is_valid_utf8(value)) {
    std::string name(field);
    if constexpr (sizeof...(Index) > 0) name = format_message(field, index...);
    throw std::runtime_error(format_message("invalid UTF-8 in {}", name));
  }
  return value;
}

std::string text_or(const ObjectMap& map, const char* key, std::string_view fallback,
                    std::string_view field) {
  const auto found = map.find(key);
  return found == map.end() ? std::string(fallback) : text(found->second, field);
}

EmbeddingConfig read_embedding(const ObjectMap& map) {
  EmbeddingConfig embedding;
  embedding.model = text(map.at("model"), "embedding.model");
  embedding.dtype = text_or(map, "dtype", defaults::kDtype, "embedding.dtype");
  embedding.trust_remote_code = value_or(map, "trust_remote_code", defaults::kTrustRemoteCode);
  return embedding;
}

ClusteringConfig read_clustering(const ObjectMap& map) {
  ClusteringConfig clustering;
  clustering.n_clusters = map.at("n_clusters").as<std::int32_t>();
  clustering.random_state = value_or(map, "random_state", defaults::kRandomState);
  clustering.max_iter = value_or(map, "max_iter", defaults::kMaxIter);
  clustering.n_init = value_or(map, "n_init", defaults::kNInit);
  clustering.algorithm = text_or(map, "algorithm", defaults::kAlgorithm, "clustering.algorithm");
  clustering.normalization =
      text_or(map, "normalization", defaults::kNormalization, "clustering.normalization");
  return clustering;
}

RoutingConfig read_routing(const ObjectMap& map) {
  RoutingConfig routing;
  routing.cost_bias_min = value_or(map, "cost_bias_min", defaults::kCostBiasMin);
  routing.cost_bias_max = value_or(map, "cost_bias_max", defaults::kCostBiasMax);
  return routing;
}

std::vector<ModelFeatures> read_models(const msgpack::object& object) {
  const auto elements = object.as<std::vector<msgpack::object>>();
  std::vector<ModelFeatures> models;
  models.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const ObjectMap map = as_map(elements[i]);
    ModelFeatures model;
    model.model_id = text(map.at("model_id"), "models[{}].model_id", i);
    model.cost_per_1m_input_tokens = map.at("cost_per_1m_input_tokens").as<float>();
    model.cost_per_1m_output_tokens = map.at("cost_per_1m_output_tokens").as<float>();
    model.error_rates = map.at("error_rates").as<std::vector<float>>();
    models.push_back(std::move(model));
  }
  return models;
}

template <typename T>
std::optional<T> read_metric(const ObjectMap& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second.as<T>();
}

TrainingMetrics read_metrics(const ObjectMap& map) {
  TrainingMetrics metrics;
  metrics.n_samples = read_metric<std::int32_t>(map, "n_samples");
  metrics.cluster_sizes = read_metric<std::vector<std::int32_t>>(map, "cluster_sizes");
  metrics.silhouette_score = read_metric<float>(map, "silhouette_score");
  metrics.inertia = read_metric<float>(map, "inertia");
  return metrics;
}

template <typename T>
Matrix<T> copy_payload(const msgpack::object_bin& payload, std::size_t rows, std::size_t cols) {
  Matrix<T> centers(rows, cols);
  std::memcpy(centers.data.data(), payload.ptr, payload.size);
  return centers;
}

ClusterCenters read_centers(const ObjectMap& root, std::int32_t n_clusters,
                            const std::string& dtype) {
  const auto found = root.find("cluster_centers");
  if (found == root.end()) {
    throw std::invalid_argument("Missing required field: cluster_centers");
  }
  const ObjectMap centers = as_map(found->second);
  const auto rows_entry = centers.find("rows");
  const auto cols_entry = centers.find("cols");
  const auto data_entry = centers.find("data");
  if (rows_entry == centers.end() || cols_entry == centers.end() || data_entry == centers.end()) {
    throw std::invalid_argument("cluster_centers must contain rows, cols, and data fields");
  }
  const auto rows = rows_entry->second.as<std::int32_t>();
  const auto cols = cols_entry->second.as<std::int32_t>();
  if (rows < 1 || cols < 1) {
    throw std::invalid_argument(format_message(
        "cluster_centers dimensions must be positive: rows={}, cols={}", rows, cols));
  }
  if (rows != n_clusters) {
    throw std::invalid_argument(format_message(
        "cluster_centers rows ({}) does not match n_clusters ({})", rows, n_clusters));
  }
  const msgpack::object& data = data_entry->second;
  if (data.type != msgpack::type::BIN) {
    throw std::invalid_argument("cluster_centers data must be BIN type");
  }

  const bool is_double = defaults::reads_double_centers(dtype);
  const std::uint64_t width = is_double ? sizeof(double) : sizeof(float);
  // Both counts are positive here, so the widening keeps their values.
  const auto n_rows = static_cast<std::uint64_t>(rows);
  const auto n_cols = static_cast<std::uint64_t>(cols);
  if (n_rows * n_cols > UINT64_MAX / width) {
    throw std::invalid_argument(
        format_message("cluster_centers dimensions too large: {}x{} would overflow", rows, cols));
  }
  const std::uint64_t expected = n_rows * n_cols * width;
  if (data.via.bin.size != expected) {
    throw std::invalid_argument(
        format_message("cluster_centers data size mismatch: expected {} bytes, got {}", expected,
                       data.via.bin.size));
  }
  if (is_double) return copy_payload<double>(data.via.bin, n_rows, n_cols);
  return copy_payload<float>(data.via.bin, n_rows, n_cols);
}

// The centers payload is left in the caller's buffer instead of being copied
// into the unpacked tree first: it is copied once, into the matrix.
bool reference_payloads(msgpack::type::object_type type, std::size_t, void*) {
  return type == msgpack::type::BIN;
}

// The unpacker allocates an array's or map's entries as soon as it reads the
// header, so under its default limits five bytes can claim 2^32 entries and
// ask for about 100 GB. An entry takes at least one byte (a map entry two), and
// a checkpoint nests four levels deep, so these limits refuse no real document
// while keeping what any document can make the unpacker allocate proportional
// to its size. Strings and payloads are only copied once their bytes are there.
msgpack::unpack_limit limits_for(std::size_t size) {
  constexpr std::size_t kDefault = 0xffffffff;
  constexpr std::size_t kDepth = 16;
  return {
      std::min(size, kDefault), std::min(size / 2, kDefault), kDefault, kDefault, kDefault, kDepth};
}

}  // namespace

SolvaneCheckpoint SolvaneCheckpoint::from_msgpack_bytes(const std::string& data) {
  // Bytes after the first complete object are ignored.
  const msgpack::object_handle handle = msgpack::unpack(
      data.data(), data.size(), reference_payloads, nullptr, limits_for(data.size()));
  const ObjectMap root = as_map(handle.get());

  SolvaneCheckpoint checkpoint;
  checkpoint.version = text_or(root, "version", defaults::kVersion, "version");
  checkpoint.embedding = read_embedding(as_map(root.at("embedding")));
  checkpoint.clustering = read_clustering(as_map(root.at("clustering")));
  checkpoint.routing = read_routing(as_map(root.at("routing")));
  checkpoint.models = read_models(root.at("models"));
  if (const auto found = root.find("metrics"); found != root.end()) {
    checkpoint.metrics = read_metrics(as_map(found->second));
  }
  checkpoint.cluster_centers =
      read_centers(root, checkpoint.clustering.n_clusters, checkpoint.embedding.dtype);
  return checkpoint;
}

SolvaneCheckpoint SolvaneCheckpoint::from_msgpack_file(const std::string& path) {
  return from_msgpack_bytes(
      read_file(path, {"Failed to open msgpack file: {}", "Failed to read msgpack file: {}"}));
}

}  // namespace solvane
