#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checkpoint/matrix.h"

namespace solvane {

// Statistics of the training run; each may be missing.
struct TrainingMetrics {
  std::optional<std::int32_t> n_samples;
  std::optional<std::vector<std::int32_t>> cluster_sizes;
  std::optional<float> silhouette_score;
  std::optional<float> inertia;
};

// The embedding model whose vectors the checkpoint was trained on.
struct EmbeddingConfig {
  std::string model;
  std::string dtype;
  // Carried for the caller; nothing in the engine acts on it.
  bool trust_remote_code = false;
};

// The clustering that produced the centers. Only n_clusters is validated;
// the rest describes the training run and is carried unchanged.
struct ClusteringConfig {
  std::int32_t n_clusters = 0;
  std::int32_t random_state = 0;
  std::int32_t max_iter = 0;
  std::int32_t n_init = 0;
  std::string algorithm;
  std::string normalization;
};

// Bounds of the cost weight that cost_bias interpolates between.
struct RoutingConfig {
  float cost_bias_min = 0.0f;
  float cost_bias_max = 0.0f;
};

// One candidate model: its error rate in each cluster and its prices.
struct ModelFeatures {
  std::string model_id;
  std::vector<float> error_rates;
  float cost_per_1m_input_tokens = 0.0f;
  float cost_per_1m_output_tokens = 0.0f;

  // Text before the first '/', or "" when there is none.
  std::string provider() const;
  // Text after the first '/', or the whole id when there is none.
  std::string model_name() const;
  // Mean of the two prices, computed in single precision.
  float cost_per_1m_tokens() const;
};

// Row i is the center of cluster i; the element type is the checkpoint's precision.
using ClusterCenters = std::variant<Matrix<float>, Matrix<double>>;

// Everything a trained router knows. Plain value: copies are deep.
struct SolvaneCheckpoint {
  std::string version;
  ClusterCenters cluster_centers;
  std::vector<ModelFeatures> models;
  EmbeddingConfig embedding;
  ClusteringConfig clustering;
  RoutingConfig routing;
  TrainingMetrics metrics;

  // Row count of the centers (not clustering.n_clusters), low 32 bits.
  std::int32_t n_clusters() const;
  // Column count of the centers, low 32 bits.
  std::int32_t feature_dim() const;
  const std::string& dtype() const { return embedding.dtype; }
  const std::string& embedding_model() const { return embedding.model; }
  std::int32_t random_state() const { return clustering.random_state; }
  bool allow_trust_remote_code() const { return embedding.trust_remote_code; }
  // The metric when present, otherwise -1.
  float silhouette_score() const;

  // Throws std::invalid_argument with the first inconsistency found.
  void validate() const;

  // JSON text and files; the readers validate what they read.
  static SolvaneCheckpoint from_json_string(const std::string& json_str);
  static SolvaneCheckpoint from_json_file(const std::string& path);
  std::string to_json_string() const;
  void to_json_file(const std::string& path) const;

  // MessagePack bytes and files; the readers apply only their own checks.
  static SolvaneCheckpoint from_msgpack_bytes(const std::string& data);
  static SolvaneCheckpoint from_msgpack_file(const std::string& path);
  std::string to_msgpack_bytes() const;
  void to_msgpack_file(const std::string& path) const;
};

}  // namespace solvane
