#include "distance/search/certified_prefilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "backend/cpu_cluster_backend.h"
#include "distance/search/int8_search.h"
#include "distance/search/prefilter_bounds.h"
#include "hard_query_sets.h"
#include "int8_kernel_params.h"

namespace solvane {
namespace {

using testing::hard_query_sets;
using testing::QuerySet;
using testing::unit_vectors;

template <typename T>
using Backend = CpuClusterBackendT<T>;

template <typename T>
std::vector<T> as(const std::vector<float>& values) {
  return std::vector<T>(values.begin(), values.end());
}

template <typename T>
Backend<T> loaded(typename Backend<T>::Search search, const std::vector<T>& centers,
                  std::size_t n, std::size_t dim, Int8Kernel kernel) {
  Backend<T> backend(search, kernel);
  backend.load_centers(centers.data(), static_cast<std::int32_t>(n),
                       static_cast<std::int32_t>(dim));
  return backend;
}

template <typename T>
Backend<T> full_scan(const std::vector<T>& centers, std::size_t n, std::size_t dim) {
  Backend<T> backend(Backend<T>::Search::kFullScan);
  backend.load_centers(centers.data(), static_cast<std::int32_t>(n),
                       static_cast<std::int32_t>(dim));
  return backend;
}

template <typename T>
bool same(const ClusterAssignment<T>& a, const ClusterAssignment<T>& b) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  return a.cluster_id == b.cluster_id &&
         std::bit_cast<Bits>(a.distance) == std::bit_cast<Bits>(b.distance);
}

// How the prefilter answered over many queries: both shapes of the cascade
// and the fall-back must all be reached for the comparisons to mean much.
struct Tally {
  std::size_t first_stage_only = 0;
  std::size_t second_stage = 0;
  std::size_t full_scan = 0;
  void add(const PrefilterCounts& c) {
    if (c.used_full_scan) {
      ++full_scan;
    } else if (c.first_stage > 2) {
      ++second_stage;
    } else {
      ++first_stage_only;
    }
  }
};

// Every row of every set, one at a time and as one batch, against the full scan.
template <typename T>
void expect_same_answers(const Backend<T>& prefiltered, const Backend<T>& full,
                         const std::vector<QuerySet>& sets, std::size_t dim, Tally& tally) {
  for (const QuerySet& set : sets) {
    SCOPED_TRACE(set.name);
    const std::vector<T> rows = as<T>(set.rows);
    const std::size_t n_rows = rows.size() / dim;
    std::vector<ClusterAssignment<T>> batch(n_rows), expected_batch(n_rows);
    prefiltered.assign_batch(rows.data(), n_rows, batch.data());
    full.assign_batch(rows.data(), n_rows, expected_batch.data());
    for (std::size_t r = 0; r < n_rows; ++r) {
      const T* x = rows.data() + r * dim;
      PrefilterCounts counts;
      const ClusterAssignment<T> got = prefiltered.assign_counted(x, &counts);
      const ClusterAssignment<T> expected = full.assign(x);
      tally.add(counts);
      ASSERT_TRUE(same(got, expected)) << "row " << r << ": " << got.cluster_id << " "
                                       << got.distance << " against " << expected.cluster_id
                                       << " " << expected.distance;
      ASSERT_TRUE(same(batch[r], expected_batch[r])) << "batch row " << r;
    }
  }
}

// Every test below runs once per int8 kernel set, and skips (visibly, by
// name) the sets this processor cannot run; each runs both precisions.
class Prefilter : public ::testing::TestWithParam<Int8Kernel> {
 protected:
  void SetUp() override {
    if (!is_int8_kernel_supported(kernel())) {
      GTEST_SKIP() << "the " << int8_kernel_name(kernel())
                   << " int8 kernels do not run on this processor";
    }
    RecordProperty("int8_kernel", int8_kernel_name(kernel()));
  }
  Int8Kernel kernel() const { return GetParam(); }
  // `check` for float and for double, each under its name.
  template <typename Check>
  void for_both_precisions(Check&& check) {
    {
      SCOPED_TRACE(::testing::Message() << int8_kernel_name(kernel()) << " float32");
      check(float{});
    }
    {
      SCOPED_TRACE(::testing::Message() << int8_kernel_name(kernel()) << " float64");
      check(double{});
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Int8Kernels, Prefilter, ::testing::ValuesIn(kAllInt8Kernels),
                         testing::int8_kernel_test_name);

template <typename T>
void answers_as_the_full_scan_on_hard_sets(Int8Kernel kernel) {
  // Dimensions around the 4-value groups, the 8- and 16-value query chunks
  // and the 64-byte rows; center counts around the 8-center halves and
  // 16-center panels and the 128-center blocks.
  const struct {
    std::size_t n_centers, dim;
  } shapes[] = {{1, 1},    {2, 3},     {3, 4},    {15, 5},   {16, 15},  {17, 16},
                {31, 17},  {33, 63},   {100, 64}, {129, 65}, {128, 127}, {200, 384},
                {300, 96}, {1030, 33}, {257, 768}};
  Tally tally;
  std::mt19937 rng(7);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << shape.n_centers << " x " << shape.dim);
    const std::vector<float> centers = unit_vectors(shape.n_centers, shape.dim, rng);
    const std::vector<T> values = as<T>(centers);
    const Backend<T> prefiltered = loaded<T>(Backend<T>::Search::kPrefilter, values,
                                             shape.n_centers, shape.dim, kernel);
    ASSERT_TRUE(prefiltered.uses_prefilter());
    ASSERT_EQ(prefiltered.int8_kernel(), kernel);
    expect_same_answers(prefiltered, full_scan(values, shape.n_centers, shape.dim),
                        hard_query_sets(centers, shape.n_centers, shape.dim, 60, 11), shape.dim,
                        tally);
  }
  EXPECT_GT(tally.first_stage_only, 0u);
  EXPECT_GT(tally.second_stage, 0u);
  EXPECT_GT(tally.full_scan, 0u);
}

TEST_P(Prefilter, AnswersAsTheFullScanOnHardSets) {
  for_both_precisions([&](auto zero) {
    answers_as_the_full_scan_on_hard_sets<decltype(zero)>(kernel());
  });
}

template <typename T>
void answers_as_the_full_scan_with_duplicated_centers(Int8Kernel kernel) {
  // Center 3 appears again at 40 and 41 and 600 times at the end: a query on
  // it ties with every copy, more than the candidate list holds.
  constexpr std::size_t kDim = 48, kDistinct = 100, kCopies = 600;
  std::mt19937 rng(3);
  std::vector<float> centers = unit_vectors(kDistinct, kDim, rng);
  const std::vector<float> three(centers.begin() + 3 * kDim, centers.begin() + 4 * kDim);
  std::copy(three.begin(), three.end(), centers.begin() + 40 * kDim);
  std::copy(three.begin(), three.end(), centers.begin() + 41 * kDim);
  for (std::size_t i = 0; i < kCopies; ++i) {
    centers.insert(centers.end(), three.begin(), three.end());
  }
  const std::size_t n = kDistinct + kCopies;
  const Backend<T> prefiltered =
      loaded<T>(Backend<T>::Search::kPrefilter, as<T>(centers), n, kDim, kernel);
  Tally tally;
  expect_same_answers(prefiltered, full_scan(as<T>(centers), n, kDim),
                      hard_query_sets(centers, n, kDim, 80, 5), kDim, tally);
  const std::vector<T> on_three = as<T>(three);
  EXPECT_EQ(prefiltered.assign(on_three.data()).cluster_id, 3);
  PrefilterCounts counts;
  prefiltered.assign_counted(on_three.data(), &counts);
  EXPECT_TRUE(counts.used_full_scan);
}

TEST_P(Prefilter, AnswersAsTheFullScanWithDuplicatedCenters) {
  for_both_precisions([&](auto zero) {
    answers_as_the_full_scan_with_duplicated_centers<decltype(zero)>(kernel());
  });
}

template <typename T>
void centers_outside_the_domain_keep_the_full_scan(Int8Kernel kernel) {
  const std::size_t dim = 16, n = 40;
  std::mt19937 rng(5);
  const T outside[] = {std::numeric_limits<T>::infinity(), std::numeric_limits<T>::quiet_NaN(),
                       T(1e20), T(1e-20), std::nextafter(T(0x1p40), T(1e30))};
  for (const T value : outside) {
    SCOPED_TRACE(value);
    std::vector<T> centers = as<T>(unit_vectors(n, dim, rng));
    // One center's largest value: 1e-20 alone keeps it tiny but not zero.
    if (value == T(1e-20)) std::fill_n(centers.begin() + 7 * dim, dim, T(0));
    centers[7 * dim + 2] = value;
    EXPECT_FALSE(
        loaded<T>(Backend<T>::Search::kPrefilter, centers, n, dim, kernel).uses_prefilter());
  }
  // The domain's edges and an all-zero center are inside.
  std::vector<float> centers = unit_vectors(n, dim, rng);
  std::fill_n(centers.begin(), dim, 0.0f);
  centers[5 * dim] = 0x1p40f;
  centers[9 * dim + 1] = -0x1p40f;
  std::fill_n(centers.begin() + 11 * dim, dim, 0.0f);
  centers[11 * dim + 3] = 0x1p-40f;
  const Backend<T> prefiltered =
      loaded<T>(Backend<T>::Search::kPrefilter, as<T>(centers), n, dim, kernel);
  EXPECT_TRUE(prefiltered.uses_prefilter());
  Tally tally;
  expect_same_answers(prefiltered, full_scan(as<T>(centers), n, dim),
                      hard_query_sets(centers, n, dim, 40, 9), dim, tally);
}

TEST_P(Prefilter, CentersOutsideTheDomainKeepTheFullScan) {
  for_both_precisions([&](auto zero) {
    centers_outside_the_domain_keep_the_full_scan<decltype(zero)>(kernel());
  });
}

template <typename T>
void a_shrunken_bound_gives_wrong_answers(Int8Kernel kernel) {
  // The comparisons above only mean something if a bound that is too small
  // would be caught: shrink every error term and count the wrong answers on
  // the sets where the winner is hardest to tell.
  constexpr std::size_t n = 256, dim = 384;
  std::mt19937 rng(17);
  const std::vector<float> unit = unit_vectors(n, dim, rng);
  const std::vector<T> centers = as<T>(unit);
  const Backend<T> full = full_scan(centers, n, dim);
  const std::vector<QuerySet> sets = hard_query_sets(unit, n, dim, 400, 23);
  const std::vector<PairBlock<T>> blocks = pack_center_pairs(centers.data(), n, dim);
  const CenterPairs<T> pairs{blocks.data(), centers.data(), n, dim};
  const TileSet<T>& tiles = tile_set<T>(detect_kernel_variant());
  // The full scan's start value: the largest float, or infinity for float64.
  const float start = std::is_same_v<T, float> ? std::numeric_limits<float>::max()
                                                : std::numeric_limits<float>::infinity();
  const auto wrong_answers = [&](double error_scale) {
    const std::optional<CertifiedPrefilter<T>> prefilter =
        CertifiedPrefilter<T>::build(centers.data(), n, dim, kernel, error_scale);
    EXPECT_EQ(prefilter->kernel(), kernel);
    std::size_t wrong = 0;
    for (const QuerySet& set : sets) {
      const std::vector<T> rows = as<T>(set.rows);
      for (std::size_t r = 0; r < rows.size() / dim; ++r) {
        const T* x = rows.data() + r * dim;
        const std::optional<NearestCenter> got = prefilter->nearest(x, tiles, pairs, start);
        if (got && got->index != full.assign(x).cluster_id) ++wrong;
      }
    }
    return wrong;
  };
  EXPECT_GT(wrong_answers(0.01), 10u);
  EXPECT_EQ(wrong_answers(1.0), 0u);
}

TEST_P(Prefilter, AShrunkenBoundGivesWrongAnswersAndTheTrueBoundNone) {
  for_both_precisions([&](auto zero) {
    a_shrunken_bound_gives_wrong_answers<decltype(zero)>(kernel());
  });
}

TEST_P(Prefilter, FollowsTheCrossover) {
  using Float32 = CpuClusterBackendT<float>;
  using Float64 = CpuClusterBackendT<double>;
  // Just under and at each limit: the center count (higher for the
  // portable kernels), then n * dim.
  const bool portable = kernel() == Int8Kernel::kPortable || kernel() == Int8Kernel::kPortable7Bit;
  const auto kCenters = static_cast<std::size_t>(portable ? Float32::kPortablePrefilterMinCenters
                                                          : Float32::kPrefilterMinCenters);
  constexpr auto kSize = static_cast<std::size_t>(Float32::kPrefilterMinSize);
  const struct {
    std::size_t n_centers, dim;
    bool chosen;
  } cases[] = {{kCenters - 1, kSize / (kCenters - 1) + 1, false},
               {kCenters, (kSize + kCenters - 1) / kCenters, true},
               {kCenters, (kSize + kCenters - 1) / kCenters - 1, false},
               {std::max(kSize / 8, kCenters), 8, true},
               {std::max(kSize / 8, kCenters) - 1, 8, false}};
  std::mt19937 rng(1);
  // Enough values for every case.
  const std::vector<float> centers = unit_vectors(1, 2 * (kSize + 8 * kCenters), rng);
  const std::vector<double> wide = as<double>(centers);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n_centers << " x " << c.dim);
    EXPECT_EQ(
        loaded<float>(Float32::Search::kAuto, centers, c.n_centers, c.dim, kernel()).uses_prefilter(),
        c.chosen);
    EXPECT_EQ(
        loaded<double>(Float64::Search::kAuto, wide, c.n_centers, c.dim, kernel()).uses_prefilter(),
        c.chosen);
    EXPECT_FALSE(loaded<float>(Float32::Search::kFullScan, centers, c.n_centers, c.dim, kernel())
                     .uses_prefilter());
  }
  // A second load replaces the choice.
  Float32 backend(Float32::Search::kAuto, kernel());
  backend.load_centers(centers.data(), static_cast<std::int32_t>(kCenters),
                       static_cast<std::int32_t>(kSize / kCenters + 1));
  EXPECT_TRUE(backend.uses_prefilter());
  backend.load_centers(centers.data(), 3, 64);
  EXPECT_FALSE(backend.uses_prefilter());
}

TEST(PrefilterChoice, TakesTheWidestKernelsThatRun) {
  const struct {
    KernelVariant variant;
    bool avx512_int8_dot;
    Int8Kernel expected;
  } cases[] = {{KernelVariant::kAvx512, true, Int8Kernel::kAvx512Vnni},
               // AVX-512 without VNNI (or BW) runs the AVX2 kernels.
               {KernelVariant::kAvx512, false, Int8Kernel::kAvx2},
               // AVX-512 turned off (or its registers not saved): VNNI unusable.
               {KernelVariant::kAvx2, true, Int8Kernel::kAvx2},
               {KernelVariant::kAvx2, false, Int8Kernel::kAvx2},
               {KernelVariant::kPortable, true, Int8Kernel::kPortable},
               {KernelVariant::kPortable, false, Int8Kernel::kPortable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << kernel_variant_name(c.variant) << " " << c.avx512_int8_dot);
    EXPECT_EQ(int8_kernel_for(c.variant, c.avx512_int8_dot), c.expected);
  }
  // Here: the choice runs, and a backend refuses kernels that do not.
  const Int8Kernel here = detect_int8_kernel();
  RecordProperty("int8_kernel_detected", int8_kernel_name(here));
  EXPECT_TRUE(is_int8_kernel_supported(here));
  EXPECT_EQ(CpuClusterBackendT<float>().int8_kernel(), here);
  for (const Int8Kernel kernel : kAllInt8Kernels) {
    if (is_int8_kernel_supported(kernel)) continue;
    SCOPED_TRACE(int8_kernel_name(kernel));
    EXPECT_THROW(CpuClusterBackendT<float>(CpuClusterBackendT<float>::Search::kAuto, kernel),
                 std::invalid_argument);
  }
}

TEST(PrefilterBounds, RoundUpNeverLandsBelow) {
  const double values[] = {0.0, 1.0, 1.0 + 0x1p-30, -1.0 - 0x1p-30, 1e-300, 3.4028235e38 * 1.5};
  for (const double v : values) {
    SCOPED_TRACE(v);
    const float up = round_up_to_float(v);
    EXPECT_GE(static_cast<double>(up), v);
    EXPECT_LT(static_cast<double>(std::nextafter(up, -std::numeric_limits<float>::infinity())), v);
  }
}

TEST(PrefilterBounds, DomainOfTheLargestMagnitude) {
  const struct {
    float max_abs;
    bool inside;
  } cases[] = {{0.0f, true},
               {1.0f, true},
               {0x1p40f, true},
               {0x1p-40f, true},
               {std::nextafter(0x1p40f, 1e30f), false},
               {std::nextafter(0x1p-40f, 0.0f), false},
               {1e-45f, false},
               {std::numeric_limits<float>::infinity(), false},
               {std::numeric_limits<float>::quiet_NaN(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_abs);
    EXPECT_EQ(in_prefilter_domain(c.max_abs), c.inside);
  }
}

}  // namespace
}  // namespace solvane
