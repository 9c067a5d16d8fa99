#include "distance/search/multi_center_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "backend/cpu_cluster_backend.h"
#include "distance/capabilities.h"
#include "distance/distance_metric.h"
#include "distance/euclidean_kernels.h"
#include "distance/search/kernel_variant.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::bits;

// Dimensions around every block size (8 float32, 4 float64 values) and the
// sizes routing uses; center counts around the pair and group sizes.
constexpr std::size_t kDims[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 384, 1536};
constexpr std::size_t kCenterCounts[] = {1, 2, 3, 7, 8, 9, 17};

// Values over twelve binary orders of magnitude, so that any other summation
// order changes the last bits of most sums.
template <typename T>
std::vector<T> random_values(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<double> value(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-6, 6);
  std::vector<T> values(n);
  for (T& v : values) v = static_cast<T>(std::ldexp(value(rng), exponent(rng)));
  return values;
}

// The reference distance as the backend compares it: float32.
template <typename T>
float reference_distance(const T* a, const T* b, std::size_t dim) {
  if constexpr (std::is_same_v<T, float>) {
    return squared_euclidean_f32(a, b, dim);
  } else {
    return static_cast<float>(squared_euclidean_f64(a, b, dim));
  }
}

// The search the backend must reproduce: one metric call per center, in
// index order, strict less-than from the largest finite T.
template <typename T>
ClusterAssignment<T> linear_search(const std::vector<T>& centers, std::size_t n_centers,
                                   std::size_t dim, const T* x) {
  const DistanceMetric metric = configure(
      dim, kMetricSquaredEuclidean, std::is_same_v<T, float> ? kScalarFloat32 : kScalarFloat64);
  T best = std::numeric_limits<T>::max();
  std::int32_t best_id = -1;
  for (std::size_t i = 0; i < n_centers; ++i) {
    const T dist = static_cast<T>(metric(x, centers.data() + i * dim));
    if (dist < best) {
      best = dist;
      best_id = static_cast<std::int32_t>(i);
    }
  }
  return {best_id, std::sqrt(best)};
}

template <typename T>
CpuClusterBackendT<T> loaded_backend(KernelVariant variant, const std::vector<T>& centers,
                                     std::size_t n_centers, std::size_t dim) {
  CpuClusterBackendT<T> backend(variant);
  backend.load_centers(centers.data(), static_cast<std::int32_t>(n_centers),
                       static_cast<std::int32_t>(dim));
  return backend;
}

template <typename T>
void expect_same(const ClusterAssignment<T>& actual, const ClusterAssignment<T>& expected,
                 std::size_t row) {
  EXPECT_EQ(actual.cluster_id, expected.cluster_id) << "row " << row;
  EXPECT_EQ(bits(actual.distance), bits(expected.distance))
      << "row " << row << ": " << actual.distance << " vs " << expected.distance;
}

// Calls fn(dim, n_centers) for every pair of kDims and kCenterCounts.
template <typename Fn>
void for_each_shape(Fn&& fn) {
  for (const std::size_t dim : kDims) {
    for (const std::size_t n_centers : kCenterCounts) {
      SCOPED_TRACE("dim " + std::to_string(dim) + ", centers " + std::to_string(n_centers));
      fn(dim, n_centers);
    }
  }
}

class MultiCenterKernels : public ::testing::TestWithParam<KernelVariant> {
 protected:
  void SetUp() override {
    if (!is_kernel_variant_supported(GetParam())) {
      GTEST_SKIP() << kernel_variant_name(GetParam()) << " does not run on this machine";
    }
  }
};

template <typename T>
void check_distances(KernelVariant variant) {
  std::mt19937 rng(7);
  const TileSet<T>& tiles = tile_set<T>(variant);
  for_each_shape([&](std::size_t dim, std::size_t n_centers) {
    // One row takes the single-row tiles; eleven take whole batch tiles and
    // the single-row tiles for the rows left over.
    for (const std::size_t n_rows : {std::size_t{1}, std::size_t{11}}) {
      SCOPED_TRACE("rows " + std::to_string(n_rows));
      const std::vector<T> centers = random_values<T>(n_centers * dim, rng);
      const std::vector<T> rows = random_values<T>(n_rows * dim, rng);
      const std::vector<PairBlock<T>> pairs = pack_center_pairs(centers.data(), n_centers, dim);
      const CenterPairs<T> view{pairs.data(), centers.data(), n_centers, dim};
      std::vector<float> out(n_rows * n_centers);
      center_distances(tiles, view, rows.data(), n_rows, out.data());
      for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t c = 0; c < n_centers; ++c) {
          const float expected =
              reference_distance(rows.data() + r * dim, centers.data() + c * dim, dim);
          // Exact: the summation order is fixed, so any difference is a bug.
          // One center alone (as the prefilter measures its survivors) too.
          const float alone = center_distance(tiles, view, rows.data() + r * dim, c);
          if (bits(out[r * n_centers + c]) != bits(expected) || bits(alone) != bits(expected)) {
            ADD_FAILURE() << "row " << r << ", center " << c << ": " << out[r * n_centers + c]
                          << " and " << alone << " vs " << expected;
            return;
          }
        }
      }
    }
  });
}

TEST_P(MultiCenterKernels, DistancesMatchReferenceBitForBit) {
  {
    SCOPED_TRACE("float32");
    check_distances<float>(GetParam());
  }
  {
    SCOPED_TRACE("float64");
    check_distances<double>(GetParam());
  }
}

// Embeddings that sit on or between centers (exact and near ties) and rows
// no center can win, after three random ones: 2 * n_centers + 5 rows.
template <typename T>
std::vector<T> tie_rows(const std::vector<T>& centers, std::size_t n_centers, std::size_t dim,
                        std::mt19937& rng) {
  std::vector<T> rows = random_values<T>(3 * dim, rng);
  for (std::size_t c = 0; c < n_centers; ++c) {
    rows.insert(rows.end(), centers.begin() + static_cast<std::ptrdiff_t>(c * dim),
                centers.begin() + static_cast<std::ptrdiff_t>((c + 1) * dim));
    const std::size_t next = (c + 1) % n_centers;
    for (std::size_t i = 0; i < dim; ++i) {
      rows.push_back((centers[c * dim + i] + centers[next * dim + i]) / T(2));
    }
  }
  rows.insert(rows.end(), dim, std::numeric_limits<T>::quiet_NaN());
  // Squared distances beyond float32 range: infinite for every center.
  rows.insert(rows.end(), dim, T(1e30));
  return rows;
}

template <typename T>
void check_assign(KernelVariant variant) {
  std::mt19937 rng(11);
  for_each_shape([&](std::size_t dim, std::size_t n_centers) {
    std::vector<T> centers = random_values<T>(n_centers * dim, rng);
    // The last center repeats center 1: rows on it tie exactly, center 1 wins.
    if (n_centers >= 3) {
      std::copy_n(centers.begin() + static_cast<std::ptrdiff_t>(dim), dim,
                  centers.end() - static_cast<std::ptrdiff_t>(dim));
    }
    const std::vector<T> rows = tie_rows(centers, n_centers, dim, rng);
    const std::size_t n_rows = 2 * n_centers + 5;
    const CpuClusterBackendT<T> backend = loaded_backend(variant, centers, n_centers, dim);
    std::vector<ClusterAssignment<T>> batch(n_rows);
    backend.assign_batch(rows.data(), n_rows, batch.data());
    for (std::size_t r = 0; r < n_rows; ++r) {
      const ClusterAssignment<T> expected =
          linear_search(centers, n_centers, dim, rows.data() + r * dim);
      expect_same(backend.assign(rows.data() + r * dim), expected, r);
      expect_same(batch[r], expected, r);
    }
  });
}

TEST_P(MultiCenterKernels, AssignMatchesLinearSearch) {
  {
    SCOPED_TRACE("float32");
    check_assign<float>(GetParam());
  }
  {
    SCOPED_TRACE("float64");
    check_assign<double>(GetParam());
  }
}

// More rows than one row block and one chunk of the batch: every row still
// gets its own answer, in order.
template <typename T>
void check_long_batch(KernelVariant variant) {
  constexpr std::size_t kCenters = 9, kDim = 17, kRows = 601;
  std::mt19937 rng(13);
  const std::vector<T> centers = random_values<T>(kCenters * kDim, rng);
  const std::vector<T> rows = random_values<T>(kRows * kDim, rng);
  const CpuClusterBackendT<T> backend = loaded_backend(variant, centers, kCenters, kDim);
  std::vector<ClusterAssignment<T>> batch(kRows);
  backend.assign_batch(rows.data(), kRows, batch.data());
  for (std::size_t r = 0; r < kRows; ++r) {
    expect_same(batch[r], linear_search(centers, kCenters, kDim, rows.data() + r * kDim), r);
  }
}

TEST_P(MultiCenterKernels, LongBatchMatchesLinearSearch) {
  check_long_batch<float>(GetParam());
  check_long_batch<double>(GetParam());
}

TEST_P(MultiCenterKernels, Float64DistancesTieAfterRoundingToFloat32) {
  // Squared distances 1 + 1e-12 (center 0) and 1 (center 1) are both 1.0f.
  const double centers[] = {1.0 + 1e-12, 1.0};
  const double embedding[] = {0.0};
  CpuClusterBackendT<double> backend(GetParam());
  backend.load_centers(centers, 2, 1);
  const ClusterAssignment<double> one = backend.assign(embedding);
  EXPECT_EQ(one.cluster_id, 0);
  EXPECT_EQ(one.distance, 1.0);
  ClusterAssignment<double> batch;
  backend.assign_batch(embedding, 1, &batch);
  EXPECT_EQ(batch.cluster_id, 0);
  EXPECT_EQ(batch.distance, 1.0);
}

// Embeddings whose squared distance to the origin is 1 + 2^-24 plus a little
// in float64 arithmetic: the float32 rounding midpoint between 1 and 1 + 2^-23.
// In the specified order the little is lost in float64 and the sum rounds to
// even, 1.0; a reordered sum keeps it and rounds up to 1 + 2^-23. Random
// values almost never reach a midpoint, so these orders need cases of their own.
TEST_P(MultiCenterKernels, Float64SumsOnAFloat32MidpointKeepTheSpecifiedOrder) {
  struct Case {
    const char* name;
    std::vector<double> embedding;
  };
  const Case cases[] = {
      // P = (1, 2^-24), Q = (2^-54, 25 * 2^-58): (Q0 + P0) + (Q1 + P1) drops
      // Q0, (P0 + P1) + (Q0 + Q1) does not.
      {"block: S = Q + P, then S0 + S1",
       {1.0, std::ldexp(1.0, -12), std::ldexp(1.0, -27), std::ldexp(5.0, -29)}},
      // Tail squares 2^-24 + 2^-53 and 2^-54, each added to T on its own; their
      // sum added once would carry T over the midpoint.
      {"tail: one element at a time",
       {1.0, 0.0, 0.0, 0.0, std::ldexp(1.0 + std::ldexp(1.0, -30), -12), std::ldexp(1.0, -27)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t dim = c.embedding.size();
    const std::vector<double> origin(dim, 0.0);
    const std::vector<double> far(dim, 8.0);
    ASSERT_EQ(reference_distance(c.embedding.data(), origin.data(), dim), 1.0f);
    // The origin in either half of a pair block, routed alone and in a batch
    // long enough for the batch tiles.
    for (const bool origin_first : {true, false}) {
      SCOPED_TRACE(origin_first ? "first center of the pair" : "second center of the pair");
      std::vector<double> centers = origin_first ? origin : far;
      const std::vector<double>& second = origin_first ? far : origin;
      centers.insert(centers.end(), second.begin(), second.end());
      const CpuClusterBackendT<double> backend = loaded_backend(GetParam(), centers, 2, dim);
      const ClusterAssignment<double> expected{origin_first ? 0 : 1, 1.0};
      expect_same(backend.assign(c.embedding.data()), expected, 0);
      constexpr std::size_t kRows = 9;
      std::vector<double> rows;
      for (std::size_t r = 0; r < kRows; ++r) {
        rows.insert(rows.end(), c.embedding.begin(), c.embedding.end());
      }
      std::vector<ClusterAssignment<double>> out(kRows);
      backend.assign_batch(rows.data(), kRows, out.data());
      for (std::size_t r = 0; r < kRows; ++r) expect_same(out[r], expected, r);
    }
  }
}

TEST_P(MultiCenterKernels, NoWinnerReportsRootOfStartValue) {
  // a^2 + a^2 is exactly the largest float, which is not below the float32
  // search's start value.
  const float max_float = std::numeric_limits<float>::max();
  const float a = std::sqrt(max_float / 2);
  const float centers32[] = {a, a};
  const float at_origin[] = {0.0f, 0.0f};
  ASSERT_EQ(squared_euclidean_f32(at_origin, centers32, 2), max_float);
  CpuClusterBackendT<float> backend32(GetParam());
  backend32.load_centers(centers32, 1, 2);
  EXPECT_EQ(backend32.assign(at_origin).cluster_id, -1);
  EXPECT_EQ(backend32.assign(at_origin).distance, std::sqrt(max_float));

  // float64 starts at the largest double: the same finite distance wins,
  // while one that overflows float32 does not.
  const double centers64[] = {a, a, 1e30, 0.0};
  const double at_origin64[] = {0.0, 0.0};
  CpuClusterBackendT<double> backend64(GetParam());
  backend64.load_centers(centers64, 2, 2);
  EXPECT_EQ(backend64.assign(at_origin64).cluster_id, 0);
  backend64.load_centers(centers64 + 2, 1, 2);
  EXPECT_EQ(backend64.assign(at_origin64).cluster_id, -1);
  EXPECT_EQ(backend64.assign(at_origin64).distance, std::sqrt(std::numeric_limits<double>::max()));
}

TEST_P(MultiCenterKernels, EmptyBackendAnswersNoCluster) {
  CpuClusterBackendT<float> backend(GetParam());
  const float rows[] = {1.0f, 2.0f, 3.0f};
  ClusterAssignment<float> out[3] = {{5, 1.0f}, {5, 1.0f}, {5, 1.0f}};
  backend.assign_batch(rows, 3, out);
  for (const ClusterAssignment<float>& a : out) {
    EXPECT_EQ(a.cluster_id, -1);
    EXPECT_EQ(a.distance, 0.0f);
  }
  const float center[] = {1.0f};
  backend.load_centers(center, 0, 1);
  EXPECT_EQ(backend.assign(rows).cluster_id, -1);
  EXPECT_EQ(backend.kernel_variant(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Variants, MultiCenterKernels,
                         ::testing::Values(KernelVariant::kPortable, KernelVariant::kAvx2,
                                           KernelVariant::kAvx512),
                         [](const ::testing::TestParamInfo<KernelVariant>& param) {
                           return std::string(kernel_variant_name(param.param));
                         });

TEST(KernelVariant, NeedsTheInstructionsAndTheSavedRegisterState) {
  constexpr std::uint32_t kAvx2 = kCapabilityPortable | kCapabilityAvx2;
  constexpr std::uint32_t kAll = kAvx2 | kCapabilityAvx512;
  constexpr std::uint64_t kYmm = 0x7;   // x87, SSE, AVX
  constexpr std::uint64_t kZmm = 0xE7;  // and opmask, ZMM upper halves, ZMM 16-31
  struct Case {
    const char* name;
    std::uint32_t capabilities;
    std::uint64_t saved_state;
    KernelVariant expected;
  };
  const Case cases[] = {
      {"no AVX2", kCapabilityPortable, kZmm, KernelVariant::kPortable},
      {"OS without XSAVE", kAll, 0, KernelVariant::kPortable},
      {"OS saves SSE only", kAll, 0x3, KernelVariant::kPortable},
      {"AVX2", kAvx2, kZmm, KernelVariant::kAvx2},
      {"AVX-512, OS saves YMM only", kAll, kYmm, KernelVariant::kAvx2},
      {"AVX-512, OS lacks ZMM 16-31", kAll, 0x67, KernelVariant::kAvx2},
      {"AVX-512", kAll, kZmm, KernelVariant::kAvx512},
      {"AVX-512 without AVX2", kCapabilityPortable | kCapabilityAvx512, kZmm,
       KernelVariant::kPortable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernel_variant_for(c.capabilities, c.saved_state), c.expected);
  }
}

TEST(KernelVariant, BackendUsesTheDetectedVariant) {
  const float center[] = {1.0f, 2.0f};
  CpuClusterBackendT<float> backend;
  backend.load_centers(center, 1, 2);
  EXPECT_EQ(backend.kernel_variant(), detect_kernel_variant());
  EXPECT_TRUE(is_kernel_variant_supported(KernelVariant::kPortable));
  EXPECT_STREQ(kernel_variant_name(KernelVariant::kAvx512), "avx512");
}

}  // namespace
}  // namespace solvane
