#include <cstddef>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/message.h"
#include "checkpoint/checkpoint.h"

namespace solvane {

// The first broken rule is reported; the order of the tests is part of the
// contract, because callers see only that one message. Nothing is allocated
// unless a message is built.
void SolvaneCheckpoint::validate() const {
  const std::int32_t n = clustering.n_clusters;
  if (n <= 0) {
    throw std::invalid_argument(format_message("n_clusters must be positive, got {}", n));
  }

  const std::string& declared = embedding.dtype;
  if (declared != "float32" && declared != "float64") {
    throw std::invalid_argument(
        format_message("dtype must be 'float32' or 'float64', got '{}'", declared));
  }
  if (std::holds_alternative<Matrix<float>>(cluster_centers) && declared != "float32") {
    throw std::invalid_argument("Cluster centers are float32 but dtype is not 'float32'");
  }
  if (std::holds_alternative<Matrix<double>>(cluster_centers) && declared != "float64") {
    throw std::invalid_argument("Cluster centers are float64 but dtype is not 'float64'");
  }

  const auto [rows, cols] =
      std::visit([](const auto& m) { return std::pair<std::size_t, std::size_t>(m.rows, m.cols); },
                 cluster_centers);
  // n is positive here, so the widening keeps its value.
  const auto expected_rows = static_cast<std::size_t>(n);
  if (rows != expected_rows) {
    throw std::invalid_argument(
        format_message("Cluster centers rows ({}) does not match n_clusters ({})", rows, n));
  }
  if (cols == 0) {
    throw std::invalid_argument(format_message("feature_dim must be positive, got {}", cols));
  }

  if (models.empty()) {
    throw std::invalid_argument("models array cannot be empty");
  }
  // All rules of one model run before the next model is looked at.
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelFeatures& model = models[i];
    if (model.error_rates.size() != expected_rows) {
      throw std::invalid_argument(
          format_message("Model {} error_rates size ({}) does not match n_clusters ({})", i,
                         model.error_rates.size(), n));
    }
    for (std::size_t j = 0; j < model.error_rates.size(); ++j) {
      const float rate = model.error_rates[j];
      // Written so that NaN fails: it compares false with both bounds.
      if (!(rate >= 0.0f && rate <= 1.0f)) {
        throw std::invalid_argument(
            format_message("Model {} error_rate[{}] ({}) must be in range [0.0, 1.0]", i, j, rate));
      }
    }
    // A NaN price compares false and passes; only a price below zero fails.
    if (model.cost_per_1m_input_tokens < 0.0f) {
      throw std::invalid_argument(
          format_message("Model {} cost_per_1m_input_tokens ({}) must be non-negative", i,
                         model.cost_per_1m_input_tokens));
    }
    if (model.cost_per_1m_output_tokens < 0.0f) {
      throw std::invalid_argument(
          format_message("Model {} cost_per_1m_output_tokens ({}) must be non-negative", i,
                         model.cost_per_1m_output_tokens));
    }
  }
}

}  // namespace solvane
