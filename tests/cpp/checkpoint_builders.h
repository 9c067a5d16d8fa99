/*
 * Builds checkpoints in memory for tests and compares them field by field. The other two builders
 * start from example_checkpoint and change parts of it, so an edit to its values reaches their
 * users too. Its fractional values, such as 0.125 and 0.75, are sums of powers of two and
 * therefore the same number in float and double. The expect functions report through GoogleTest
 * and belong inside a running test.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "test_util.h"

namespace solvane::testing {

// The float32 checkpoint of the documented JSON example: two clusters of
// dimension two, two models, two of the four metrics.
inline SolvaneCheckpoint example_checkpoint() {
  SolvaneCheckpoint checkpoint;
  checkpoint.version = "2.0";
  // The braced lists fill members in declaration order, so moving or inserting a member in these
  // structs changes what the values here mean.
  checkpoint.embedding = {"example/embedder", "float32", false};
  checkpoint.clustering = {2, 42, 300, 10, "lloyd", "l2"};
  checkpoint.routing = {0.0f, 1.0f};
  // Each model carries one error rate per cluster, hence two each.
  checkpoint.models = {{"openai/gpt-4", {0.125f, 0.25f}, 10.0f, 30.0f},
                       {"example/small-model", {0.375f, 0.5f}, 0.5f, 1.5f}};
  // cluster_sizes and inertia are left unset, so the example covers both present and absent
  // metrics.
  checkpoint.metrics.n_samples = 1000;
  checkpoint.metrics.silhouette_score = 0.25f;
  Matrix<float> centers(2, 2);
  centers.data = {0.5f, -0.25f, 0.0f, 0.75f};
  checkpoint.cluster_centers = std::move(centers);
  return checkpoint;
}

// The example with 64-bit centers of the same values.
inline SolvaneCheckpoint example_checkpoint64() {
  SolvaneCheckpoint checkpoint = example_checkpoint();
  // The dtype text and the element type of the centers are separate facts and have to change
  // together; assigning a Matrix<double> below switches the variant to its other alternative.
  checkpoint.embedding.dtype = "float64";
  Matrix<double> centers(2, 2);
  centers.data = {0.5, -0.25, 0.0, 0.75};
  checkpoint.cluster_centers = std::move(centers);
  return checkpoint;
}

// A valid float32 checkpoint of any shape: every center element and error
// rate 0.5, prices 1 and 2, model ids "m0", "m1", ...
inline SolvaneCheckpoint shaped_checkpoint(std::int32_t n_clusters, std::size_t dim,
                                           std::size_t n_models) {
  SolvaneCheckpoint checkpoint = example_checkpoint();
  // n_clusters sets three things that must agree: this field, the rows of the centers and the
  // length of each model's error rates. It must not be negative, because the casts to size_t would
  // turn it into a huge size.
  checkpoint.clustering.n_clusters = n_clusters;
  Matrix<float> centers(static_cast<std::size_t>(n_clusters), dim);
  for (float& value : centers.data) value = 0.5f;
  checkpoint.cluster_centers = std::move(centers);
  // The example's two models have two error rates each, which would not fit another cluster count.
  // The metrics are kept from the example.
  checkpoint.models.clear();
  for (std::size_t i = 0; i < n_models; ++i) {
    checkpoint.models.push_back({numbered_id("m", i),
                                 std::vector<float>(static_cast<std::size_t>(n_clusters), 0.5f),
                                 1.0f, 2.0f});
  }
  return checkpoint;
}

// The values both readers supply for the optional fields they found missing.
inline void expect_reader_defaults(const SolvaneCheckpoint& checkpoint) {
  EXPECT_EQ(checkpoint.version, "2.0");
  EXPECT_EQ(checkpoint.embedding.dtype, "float32");
  EXPECT_FALSE(checkpoint.embedding.trust_remote_code);
  EXPECT_EQ(checkpoint.clustering.random_state, 42);
  EXPECT_EQ(checkpoint.clustering.max_iter, 300);
  EXPECT_EQ(checkpoint.clustering.n_init, 10);
  EXPECT_EQ(checkpoint.clustering.algorithm, "lloyd");
  EXPECT_EQ(checkpoint.clustering.normalization, "l2");
  EXPECT_EQ(checkpoint.routing.cost_bias_min, 0.0f);
  EXPECT_EQ(checkpoint.routing.cost_bias_max, 1.0f);
  // This tests whether the metrics are present, not their values: a metric read as 0 would still
  // fail.
  EXPECT_FALSE(checkpoint.metrics.n_samples || checkpoint.metrics.cluster_sizes ||
               checkpoint.metrics.silhouette_score || checkpoint.metrics.inertia);
}


// Compares every field, numbers bit for bit.
inline void expect_same_checkpoint(const SolvaneCheckpoint& actual,
                                   const SolvaneCheckpoint& expected) {
  EXPECT_EQ(actual.version, expected.version);
  EXPECT_EQ(actual.embedding.model, expected.embedding.model);
  EXPECT_EQ(actual.embedding.dtype, expected.embedding.dtype);
  EXPECT_EQ(actual.embedding.trust_remote_code, expected.embedding.trust_remote_code);
  EXPECT_EQ(actual.clustering.n_clusters, expected.clustering.n_clusters);
  EXPECT_EQ(actual.clustering.random_state, expected.clustering.random_state);
  EXPECT_EQ(actual.clustering.max_iter, expected.clustering.max_iter);
  EXPECT_EQ(actual.clustering.n_init, expected.clustering.n_init);
  EXPECT_EQ(actual.clustering.algorithm, expected.clustering.algorithm);
  EXPECT_EQ(actual.clustering.normalization, expected.clustering.normalization);
  // Comparing bits tells 0.0 from -0.0 and lets a NaN equal itself, neither of which == does.
  EXPECT_EQ(bits(actual.routing.cost_bias_min), bits(expected.routing.cost_bias_min));
  EXPECT_EQ(bits(actual.routing.cost_bias_max), bits(expected.routing.cost_bias_max));
  // Must stop here on a mismatch, since the loop uses the size of actual to index expected.
  ASSERT_EQ(actual.models.size(), expected.models.size());
  for (std::size_t i = 0; i < actual.models.size(); ++i) {
    SCOPED_TRACE("model " + std::to_string(i));
    const ModelFeatures& a = actual.models[i];
    const ModelFeatures& e = expected.models[i];
    EXPECT_EQ(a.model_id, e.model_id);
    EXPECT_EQ(bits(a.error_rates), bits(e.error_rates));
    EXPECT_EQ(bits(a.cost_per_1m_input_tokens), bits(e.cost_per_1m_input_tokens));
    EXPECT_EQ(bits(a.cost_per_1m_output_tokens), bits(e.cost_per_1m_output_tokens));
  }
  EXPECT_EQ(actual.metrics.n_samples, expected.metrics.n_samples);
  EXPECT_EQ(actual.metrics.cluster_sizes, expected.metrics.cluster_sizes);
  EXPECT_EQ(bits(actual.metrics.silhouette_score), bits(expected.metrics.silhouette_score));
  EXPECT_EQ(bits(actual.metrics.inertia), bits(expected.metrics.inertia));
  // Both must hold the same element type before the visitor runs; otherwise std::get would throw
  // std::bad_variant_access instead of reporting a plain failure.
  ASSERT_EQ(actual.cluster_centers.index(), expected.cluster_centers.index());
  std::visit(
      [&](const auto& a) {
        // decltype(a) is a const reference, so decay_t strips it to the bare matrix type that
        // std::get needs.
        const auto& e = std::get<std::decay_t<decltype(a)>>(expected.cluster_centers);
        EXPECT_EQ(a.rows, e.rows);
        EXPECT_EQ(a.cols, e.cols);
        EXPECT_EQ(bits(a.data), bits(e.data));
      },
      actual.cluster_centers);
}

}  // namespace solvane::testing
