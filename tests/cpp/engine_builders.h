#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/solvane.h"
#include "test_util.h"

namespace solvane::testing {

inline ModelFeatures make_model(std::string id, std::vector<float> error_rates, float input_price,
                                float output_price) {
  ModelFeatures model;
  model.model_id = std::move(id);
  model.error_rates = std::move(error_rates);
  model.cost_per_1m_input_tokens = input_price;
  model.cost_per_1m_output_tokens = output_price;
  return model;
}

// Three models whose ranking turns over as price gains weight: A (rate 0.10,
// average price 2), B (0.20, free), C (0.15, average price 2). Each has the
// same rate in all `n_clusters` clusters.
inline std::vector<ModelFeatures> abc_models(std::size_t n_clusters = 1) {
  return {make_model("A", std::vector<float>(n_clusters, 0.10f), 1.0f, 3.0f),
          make_model("B", std::vector<float>(n_clusters, 0.20f), 0.0f, 0.0f),
          make_model("C", std::vector<float>(n_clusters, 0.15f), 2.0f, 2.0f)};
}

// rows x cols centers where every value of row i is i, so an embedding filled
// with i sits on center i.
template <typename T>
Matrix<T> ladder_centers(std::size_t rows, std::size_t cols) {
  Matrix<T> centers(rows, cols);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) centers.data[i * cols + j] = static_cast<T>(i);
  }
  return centers;
}

template <typename T>
const char* dtype_of() {
  return std::is_same_v<T, float> ? "float32" : "float64";
}

// A checkpoint of T's precision with ladder centers, the given models and the
// default cost-bias bounds 0 and 1.
template <typename T>
SolvaneCheckpoint engine_checkpoint(std::size_t rows, std::size_t cols,
                                    std::vector<ModelFeatures> models) {
  SolvaneCheckpoint checkpoint;
  checkpoint.version = "2.0";
  checkpoint.cluster_centers = ladder_centers<T>(rows, cols);
  checkpoint.models = std::move(models);
  checkpoint.embedding.model = "test/embedder";
  checkpoint.embedding.dtype = dtype_of<T>();
  checkpoint.clustering.n_clusters = static_cast<std::int32_t>(rows);
  checkpoint.routing.cost_bias_min = 0.0f;
  checkpoint.routing.cost_bias_max = 1.0f;
  return checkpoint;
}

// The engine built from `checkpoint`; a refusal is a test failure, thrown.
template <typename T>
Solvane<T> build_engine(SolvaneCheckpoint checkpoint) {
  Result<Solvane<T>> result = Solvane<T>::from_checkpoint(std::move(checkpoint));
  if (!result.has_value()) throw std::runtime_error("engine not built: " + result.error());
  return std::move(result).take_value();
}

}  // namespace solvane::testing
