// Writing a checkpoint as JSON text. The library's default object type keeps
// keys sorted by byte value, which fixes the key order of every object; its
// pretty printer fixes the layout and the shortest round-trip number form.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "formats/file_io.h"

namespace solvane {
namespace {

using nlohmann::json;

// Floats are widened to double before printing: the widening is exact and the
// printed text reads back as the same double, so every finite value survives
// a round trip bit for bit. NaN and the infinities print as null.
json number(float value) { return json(static_cast<double>(value)); }

json float_array(const std::vector<float>& values) {
  json array = json::array();
  for (const float value : values) array.push_back(number(value));
  return array;
}

json models_json(const std::vector<ModelFeatures>& models) {
  json array = json::array();
  for (const ModelFeatures& model : models) {
    json entry = json::object();
    entry["model_id"] = model.model_id;
    entry["cost_per_1m_input_tokens"] = number(model.cost_per_1m_input_tokens);
    entry["cost_per_1m_output_tokens"] = number(model.cost_per_1m_output_tokens);
    entry["error_rates"] = float_array(model.error_rates);
    array.push_back(std::move(entry));
  }
  return array;
}

// Only present metrics are written; none at all is written as null.
json metrics_json(const TrainingMetrics& metrics) {
  json object = json::object();
  if (metrics.n_samples) object["n_samples"] = *metrics.n_samples;
  if (metrics.cluster_sizes) object["cluster_sizes"] = *metrics.cluster_sizes;
  if (metrics.silhouette_score) object["silhouette_score"] = number(*metrics.silhouette_score);
  if (metrics.inertia) object["inertia"] = number(*metrics.inertia);
  return object.empty() ? json(nullptr) : object;
}

template <typename T>
json centers_json(const Matrix<T>& centers) {
  json rows = json::array();
  for (std::size_t i = 0; i < centers.rows; ++i) {
    json row = json::array();
    for (std::size_t j = 0; j < centers.cols; ++j) {
      row.push_back(static_cast<double>(centers.data[i * centers.cols + j]));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::string SolvaneCheckpoint::to_json_string() const {
  json root = json::object();
  root["version"] = version;
  root["embedding"] = {{"model", embedding.model},
                       {"dtype", embedding.dtype},
                       {"trust_remote_code", embedding.trust_remote_code}};
  root["clustering"] = {
      {"n_clusters", clustering.n_clusters}, {"random_state", clustering.random_state},
      {"max_iter", clustering.max_iter},     {"n_init", clustering.n_init},
      {"algorithm", clustering.algorithm},   {"normalization", clustering.normalization}};
  root["routing"] = {{"cost_bias_min", number(routing.cost_bias_min)},
                     {"cost_bias_max", number(routing.cost_bias_max)}};
  root["models"] = models_json(models);
  root["metrics"] = metrics_json(metrics);
  root["cluster_centers"] =
      std::visit([](const auto& m) { return centers_json(m); }, cluster_centers);
  // No ASCII escaping, and a string that is not UTF-8 is an error rather than
  // being replaced: the text must read back as the bytes of the record.
  return root.dump(2, ' ', false, json::error_handler_t::strict);
}

void SolvaneCheckpoint::to_json_file(const std::string& path) const {
  // The text exists before the file is opened: a record that cannot be
  // written leaves the file as it was.
  const std::string text = to_json_string();
  write_file(
      path, text,
      {"Failed to open checkpoint file for writing: {}", "Failed to write checkpoint file: {}"});
}

}  // namespace solvane
