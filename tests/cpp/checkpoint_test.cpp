/*
 * Checks model ids and prices, matrix shapes and checkpoint accessors by building small values in
 * memory and reading them back. Cluster count and feature dimension come from the center matrix,
 * which holds float32 or float64, while the other accessors read the metadata records. The edge
 * cases fix what callers may rely on: the result for an absent score, 32-bit narrowing of counts,
 * overflow errors and independent copies.
 */
#include "checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "test_util.h"

namespace solvane {
namespace {

// Without a slash the whole id is the model name and the provider is empty. With several, the
// first one splits, so "a/b/c" gives "a" and "b/c".
TEST(ModelFeatures, SplitsModelIdAtFirstSlash) {
  struct Case {
    const char* id;
    const char* provider;
    const char* model_name;
  };
  const Case cases[] = {
      {"openai/gpt-4", "openai", "gpt-4"}, {"gpt-4", "", "gpt-4"},   {"", "", ""},
      {"a/b/c", "a", "b/c"},               {"/model", "", "model"}, {"provider/", "provider", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ModelFeatures model;
    model.model_id = c.id;
    EXPECT_EQ(model.provider(), c.provider);
    EXPECT_EQ(model.model_name(), c.model_name);
    // Reading the two parts must leave the stored id untouched.
    EXPECT_EQ(model.model_id, c.id);
  }
}

TEST(ModelFeatures, AveragesPricesInSinglePrecision) {
  ModelFeatures model;
  model.cost_per_1m_input_tokens = 1.0f;
  model.cost_per_1m_output_tokens = 2.0f;
  EXPECT_EQ(model.cost_per_1m_tokens(), 1.5f);
  // 0.1f + 0.2f rounds in float32 before halving; a float64 sum would differ.
  model.cost_per_1m_input_tokens = 0.1f;
  model.cost_per_1m_output_tokens = 0.2f;
  EXPECT_EQ(model.cost_per_1m_tokens(), (0.1f + 0.2f) * 0.5f);
}

TEST(Matrix, ZeroExtentsAreEmpty) {
  EXPECT_TRUE(Matrix<float>(0, 5).data.empty());
  EXPECT_TRUE(Matrix<double>(5, 0).data.empty());
  const Matrix<float> m(2, 3);
  EXPECT_EQ(m.data.size(), 6u);
  // Index 5 is the last of 2 * 3 elements, so this also shows that the constructor zero-fills up
  // to the end.
  EXPECT_EQ(m.data[5], 0.0f);
}

TEST(Matrix, OverflowIsReportedBeforeAllocating) {
  // The shift needs a 64-bit size_t. There 2^32 * 2^32 wraps to 0, so an unchecked product would
  // pass for an empty matrix, and SIZE_MAX * 2 wraps to SIZE_MAX - 1.
  const std::size_t two_pow_32 = std::size_t{1} << 32;
  testing::expect_throw_message<std::overflow_error>(
      [&] { Matrix<float>(two_pow_32, two_pow_32); },
      "Matrix size overflow: rows * cols exceeds size_t max");
  testing::expect_throw_message<std::overflow_error>(
      [&] { Matrix<double>(SIZE_MAX, 2); },
      "Matrix size overflow: rows * cols exceeds size_t max");
}

TEST(SolvaneCheckpoint, DefaultHoldsEmptyFloatMatrix) {
  const SolvaneCheckpoint checkpoint;
  ASSERT_EQ(checkpoint.cluster_centers.index(), 0u);
  EXPECT_EQ(checkpoint.n_clusters(), 0);
  EXPECT_EQ(checkpoint.feature_dim(), 0);
  EXPECT_TRUE(checkpoint.models.empty());
  EXPECT_FALSE(checkpoint.metrics.n_samples.has_value());
  EXPECT_FALSE(checkpoint.metrics.cluster_sizes.has_value());
  // With no score set the accessor gives -1. A stored -1 reads the same, so the return value alone
  // can't tell the two apart.
  EXPECT_EQ(checkpoint.silhouette_score(), -1.0f);
}

TEST(SolvaneCheckpoint, CountsComeFromTheMatrixInEitherPrecision) {
  SolvaneCheckpoint checkpoint;
  // The record says 8 while the matrix has 3 rows. The accessor must follow the matrix.
  checkpoint.clustering.n_clusters = 8;
  checkpoint.cluster_centers = Matrix<float>(3, 4);
  EXPECT_EQ(checkpoint.n_clusters(), 3);
  EXPECT_EQ(checkpoint.feature_dim(), 4);
  checkpoint.cluster_centers = Matrix<double>(3, 4);
  EXPECT_EQ(checkpoint.n_clusters(), 3);
  EXPECT_EQ(checkpoint.feature_dim(), 4);
}

TEST(SolvaneCheckpoint, CountsKeepTheLow32Bits) {
  SolvaneCheckpoint checkpoint;
  Matrix<float> wide;
  wide.rows = (std::size_t{1} << 32) + 5;  // shape only: nothing is allocated
  // Bit 31 is the sign bit of an int32, so 2^31 comes out as INT32_MIN, while 2^32 + 5 loses its
  // high bit and leaves 5.
  wide.cols = std::size_t{1} << 31;
  checkpoint.cluster_centers = std::move(wide);
  EXPECT_EQ(checkpoint.n_clusters(), 5);
  EXPECT_EQ(checkpoint.feature_dim(), INT32_MIN);
}

TEST(SolvaneCheckpoint, SilhouetteScoreReturnsPresentValuesUnchanged) {
  SolvaneCheckpoint checkpoint;
  for (const float score : {0.25f, -1.0f, -0.5f}) {
    checkpoint.metrics.silhouette_score = score;
    EXPECT_EQ(checkpoint.silhouette_score(), score);
  }
}

TEST(SolvaneCheckpoint, AccessorsReadTheirRecords) {
  SolvaneCheckpoint checkpoint;
  checkpoint.embedding = {"example/embedder", "float64", true};
  checkpoint.clustering.random_state = 7;
  EXPECT_EQ(checkpoint.dtype(), "float64");
  EXPECT_EQ(checkpoint.embedding_model(), "example/embedder");
  EXPECT_EQ(checkpoint.random_state(), 7);
  EXPECT_TRUE(checkpoint.allow_trust_remote_code());
}

TEST(SolvaneCheckpoint, CopiesAreDeep) {
  SolvaneCheckpoint source;
  source.version = "2.0";
  source.cluster_centers = Matrix<float>(1, 2);
  source.models.push_back({"a/b", {0.5f}, 1.0f, 2.0f});
  source.metrics.cluster_sizes = std::vector<std::int32_t>{4};

  SolvaneCheckpoint copy = source;
  copy.version = "3.0";
  // The source matrix was zero-filled and never written, so its first element must still be 0
  // after this write.
  std::get<Matrix<float>>(copy.cluster_centers).data[0] = 9.0f;
  copy.models[0].model_id = "c/d";
  copy.models[0].error_rates[0] = 0.75f;
  copy.metrics.cluster_sizes->at(0) = 5;

  EXPECT_EQ(source.version, "2.0");
  EXPECT_EQ(std::get<Matrix<float>>(source.cluster_centers).data[0], 0.0f);
  EXPECT_EQ(source.models[0].model_id, "a/b");
  EXPECT_EQ(source.models[0].error_rates[0], 0.5f);
  EXPECT_EQ(source.metrics.cluster_sizes->at(0), 4);
}

}  // namespace
}  // namespace solvane
