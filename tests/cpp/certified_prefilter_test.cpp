#include "distance/search/certified_prefilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "backend/cpu_cluster_backend.h"
#include "distance/search/int8_centers.h"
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

// Float to double is exact, so both precisions are tested on the same numbers.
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
  // Comparing bit patterns is stricter than ==, which takes 0.0 and -0.0 as equal, and it lets a
  // NaN match itself.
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
    // Tested first, so a query that fell back counts as a full scan whatever its first_stage says.
    // Of the others, more than two first-stage candidates count as reaching the second stage: 2
    // goes to first_stage_only, 3 to second_stage.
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
    // A set stores its queries end to end, so its length divided by dim is the number of queries.
    const std::size_t n_rows = rows.size() / dim;
    std::vector<ClusterAssignment<T>> batch(n_rows), expected_batch(n_rows);
    prefiltered.assign_batch(rows.data(), n_rows, batch.data());
    full.assign_batch(rows.data(), n_rows, expected_batch.data());
    for (std::size_t r = 0; r < n_rows; ++r) {
      const T* x = rows.data() + r * dim;
      PrefilterCounts counts;
      // Only the single-query call reports counts, so the batch answers do not enter the tally.
      const ClusterAssignment<T> got = prefiltered.assign_counted(x, &counts);
      const ClusterAssignment<T> expected = full.assign(x);
      tally.add(counts);
      // A failed ASSERT returns from this helper only; the calling test goes on, for instance with
      // its next shape.
      ASSERT_TRUE(same(got, expected)) << "row " << r << ": " << got.cluster_id << " "
                                       << got.distance << " against " << expected.cluster_id
                                       << " " << expected.distance;
      // The batch is held against the full scan's batch, so a fault peculiar to batching shows up
      // here even when the single answers agree.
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
  const std::size_t wrong_at_one_hundredth = wrong_answers(0.01);
  ::testing::Test::RecordProperty(std::string("wrong_at_1_100_") + (sizeof(T) == 4 ? "f32" : "f64"),
                                  std::to_string(wrong_at_one_hundredth));
  EXPECT_GT(wrong_at_one_hundredth, 10u);
  EXPECT_EQ(wrong_answers(0.1), 0u);
  EXPECT_EQ(wrong_answers(1.0), 0u);
}

TEST_P(Prefilter, AShrunkenBoundGivesWrongAnswersAndTheTrueBoundNone) {
  for_both_precisions([&](auto zero) {
    a_shrunken_bound_gives_wrong_answers<decltype(zero)>(kernel());
  });
}

// The portable kernel set with the same query format as `kernel`.
Int8Kernel portable_twin(Int8Kernel kernel) {
  return int8_kernels(kernel).format.levels == kQuery7Bit.levels ? Int8Kernel::kPortable7Bit
                                                                 : Int8Kernel::kPortable;
}

template <typename T>
void quantises_within_its_bounds(Int8Kernel kernel) {
  // The bound rests on what quantisation reports: t = fl(M / levels),
  // levels in range, |x| <= norm and |x - x^| <= rho (and rho2 for the
  // second stage), each tight. The exact values come from long double, where
  // the products and differences of these levels are exact or nearly so.
  const Int8Kernels& k = int8_kernels(kernel);
  const Int8Kernels& twin = int8_kernels(portable_twin(kernel));
  const int levels = k.format.levels, bias = k.format.bias;
  std::mt19937 rng(41);
  std::normal_distribution<double> value(0.0, 1.0);
  for (const std::size_t dim : {1u, 3u, 4u, 7u, 8u, 9u, 17u, 33u, 384u, 1001u}) {
    for (const double magnitude : {1.0, 0x1p-30, 0x1p30}) {
      SCOPED_TRACE(::testing::Message() << "dim " << dim << " magnitude " << magnitude);
      const std::size_t n_groups = (dim + 3) / 4;
      std::vector<T> x(dim);
      for (T& v : x) v = static_cast<T>(value(rng) * magnitude);
      std::vector<std::uint8_t> bytes(4 * n_groups), twin_bytes(bytes.size());
      std::vector<std::uint8_t> fine(bytes.size()), twin_fine(bytes.size());
      Int8Query q, twin_q;
      ASSERT_TRUE(quantise_query(k, x.data(), dim, n_groups, bytes.data(), &q));
      ASSERT_TRUE(quantise_query(twin, x.data(), dim, n_groups, twin_bytes.data(), &twin_q));
      // The vector kernels quantise as the portable ones do.
      EXPECT_EQ(bytes, twin_bytes);
      EXPECT_EQ(q.scale, twin_q.scale);
      T max_abs = 0;
      for (const T v : x) max_abs = std::max(max_abs, std::fabs(v));
      EXPECT_EQ(q.scale, static_cast<float>(max_abs / static_cast<T>(levels)));
      long double squares = 0, residuals = 0;
      for (std::size_t i = 0; i < dim; ++i) {
        const int level = bytes[i] - bias;
        ASSERT_LE(std::abs(level), levels);
        const long double r = static_cast<long double>(x[i]) -
                              static_cast<long double>(q.scale) * level;
        squares += static_cast<long double>(x[i]) * x[i];
        residuals += r * r;
      }
      for (std::size_t i = dim; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], bias);
      const auto norm = static_cast<double>(std::sqrt(squares));
      const auto rho = static_cast<double>(std::sqrt(residuals));
      EXPECT_GE(q.norm, norm);
      EXPECT_LE(q.norm, norm * (1 + 0x1p-30));
      EXPECT_GE(q.residual, rho);
      EXPECT_LE(q.residual, rho * (1 + 0x1p-30));
      EXPECT_EQ(q.squared_norm, static_cast<float>(squares));

      const double rho2 = quantise_residual(k, x.data(), dim, n_groups, q.scale, bytes.data(),
                                            fine.data(), q.residual);
      quantise_residual(twin, x.data(), dim, n_groups, q.scale, bytes.data(), twin_fine.data(),
                        q.residual);
      EXPECT_EQ(fine, twin_fine);
      const long double step = static_cast<long double>(q.scale) / 256;
      long double second = 0;
      for (std::size_t i = 0; i < dim; ++i) {
        const int fine_level = fine[i] - kFineQuery.bias;
        ASSERT_LE(std::abs(fine_level), kFineQuery.levels);
        const long double r = static_cast<long double>(x[i]) -
                              static_cast<long double>(q.scale) * (bytes[i] - bias) -
                              step * fine_level;
        second += r * r;
      }
      const auto exact2 = static_cast<double>(std::sqrt(second));
      EXPECT_GE(rho2, exact2);
      // float64 adds 2^-52 rho for the rounding of x - t xq.
      EXPECT_LE(rho2, exact2 * (1 + 0x1p-30) + q.residual * 0x1p-51);
    }
  }
}

TEST_P(Prefilter, QuantisesWithinItsBounds) {
  for_both_precisions([&](auto zero) { quantises_within_its_bounds<decltype(zero)>(kernel()); });
}

TEST_P(Prefilter, KeepsEveryCenterWhoseLowerBoundEqualsTheThreshold) {
  // Candidates are those with lo_j <= theta: a bound met with equality must
  // keep its center. With every error term zero (error scale 0), the
  // threshold of a smallest upper bound of 0 is exactly 0, so centers whose
  // approximate distance is exactly 0 sit on it. The query is written as the
  // kernel's bytes: level 63 in the first value, scale 1; a center
  // (127, 0, ...) has scale 1 and level 127, so I_j = 8001 and, with the
  // squared norm set to 16002 - 16129, D~_j = 16002 - 2 * 8001 = 0 exactly.
  // Centers (0, 127, 0, ...) have I_j = 0 and stay far above.
  constexpr std::size_t kDim = 40, kCenters = 300;
  const std::size_t on_threshold[] = {0, 7, 8, 15, 16, 127, 128, 135, 200, 299};
  std::vector<float> centers(kCenters * kDim, 0.0f);
  for (std::size_t j = 0; j < kCenters; ++j) centers[j * kDim + 1] = 127.0f;
  for (const std::size_t j : on_threshold) {
    centers[j * kDim] = 127.0f;
    centers[j * kDim + 1] = 0.0f;
  }
  const Int8Centers quantised = *quantise_centers(centers.data(), kCenters, kDim);
  const Int8Kernels& kernels = int8_kernels(kernel());
  std::vector<std::uint8_t> bytes(4 * quantised.n_groups,
                                  static_cast<std::uint8_t>(kernels.format.bias));
  bytes[0] = static_cast<std::uint8_t>(63 + kernels.format.bias);
  std::vector<std::int32_t> index(kCenters + kCandidateSlack), dot(index.size());
  std::vector<float> lower(index.size());
  FirstStage stages[2];
  for (FirstStage& stage : stages) {
    stage.unsigned_query = bytes.data();
    stage.scale = 1.0f;
    stage.squared_norm = 16002.0f - 16129.0f;
    stage.error = {};
  }
  // Two rows at once too: the batch path keeps them separately.
  stages[0].out = {index.data(), dot.data(), lower.data(), kCenters};
  std::vector<std::int32_t> index2(index.size()), dot2(index.size());
  std::vector<float> lower2(index.size());
  stages[1].out = {index2.data(), dot2.data(), lower2.data(), kCenters};
  const ThresholdRule rule(kDim, false, 0.0);
  ASSERT_EQ(rule.threshold(0.0f), 0.0f);
  for (const std::size_t n_rows : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(::testing::Message() << n_rows << " rows");
    kernels.first_stage(quantised, rule, stages, n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const Candidates& out = stages[r].out;
      EXPECT_EQ(stages[r].min_upper, 0.0f);
      ASSERT_EQ(stages[r].n_candidates, std::size(on_threshold));
      for (std::size_t i = 0; i < std::size(on_threshold); ++i) {
        EXPECT_EQ(out.index[i], static_cast<std::int32_t>(on_threshold[i]));
        EXPECT_EQ(out.dot[i], 8001);
        EXPECT_EQ(out.lower[i], 0.0f);
      }
      // The final threshold keeps them too.
      EXPECT_EQ(keep_candidates_under(out, stages[r].n_candidates, 0.0f), std::size(on_threshold));
      EXPECT_EQ(keep_candidates_under(out, stages[r].n_candidates, -0x1p-149f), 0u);
    }
  }
}

TEST_P(Prefilter, FollowsTheCrossover) {
  using Float32 = CpuClusterBackendT<float>;
  using Float64 = CpuClusterBackendT<double>;
  // Just under and at each limit: the center count (higher for the
  // portable kernels), then n * dim.
  const bool portable = kernel() == Int8Kernel::kPortable || kernel() == Int8Kernel::kPortable7Bit;
  // The measured crossovers, written out so that a changed limit fails here.
  const std::size_t kCenters = portable ? 1024 : 64;
  constexpr std::size_t kSize = 64 * 384;
  ASSERT_EQ(kCenters, static_cast<std::size_t>(portable ? Float32::kPortablePrefilterMinCenters
                                                        : Float32::kPrefilterMinCenters));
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

// Every center's values must bound what they stand for, for every center:
// r_j >= |c_j - c^_j| and q_j >= |c^_j| with c^_j = s_j cq_j, tight to far
// better than a float's rounding. The exact norms come from long double,
// where each difference is exact and each square nearly so. The sets are
// chosen so that for many centers the float nearest the exact residual norm
// lies below it: a bound rounded to nearest instead of up fails here.
template <typename T>
void center_values_bound_what_they_stand_for() {
  std::mt19937 rng(53);
  std::normal_distribution<double> value(0.0, 1.0);
  constexpr std::size_t kCenters = 200;
  for (const std::size_t dim : {1u, 3u, 17u, 384u, 1001u}) {
    for (const double magnitude : {1.0, 0x1p-30, 0x1p30}) {
      SCOPED_TRACE(::testing::Message() << "dim " << dim << " magnitude " << magnitude);
      std::vector<T> centers(kCenters * dim);
      for (T& v : centers) v = static_cast<T>(value(rng) * magnitude);
      const std::optional<Int8Centers> quantised =
          quantise_centers(centers.data(), kCenters, dim);
      ASSERT_TRUE(quantised.has_value());
      const Int8Centers& c = *quantised;
      std::size_t nearest_below = 0;
      for (std::size_t j = 0; j < kCenters; ++j) {
        SCOPED_TRACE(j);
        long double residuals = 0, levels = 0;
        std::int32_t level_sum = 0;
        for (std::size_t i = 0; i < dim; ++i) {
          const int level = c.rows[j * c.row_stride() + i];
          ASSERT_LE(std::abs(level), 127);
          const long double r = static_cast<long double>(centers[j * dim + i]) -
                                static_cast<long double>(c.scale[j]) * level;
          residuals += r * r;
          levels += static_cast<long double>(level) * level;
          level_sum += level;
        }
        const long double residual = std::sqrt(residuals);
        const long double quantised_norm = c.scale[j] * std::sqrt(levels);
        EXPECT_GE(static_cast<long double>(c.residual_norm[j]), residual);
        EXPECT_LE(static_cast<long double>(c.residual_norm[j]), residual * (1 + 0x1p-20L));
        EXPECT_GE(static_cast<long double>(c.quantised_norm[j]), quantised_norm);
        EXPECT_LE(static_cast<long double>(c.quantised_norm[j]), quantised_norm * (1 + 0x1p-20L));
        EXPECT_EQ(c.level_sum[j], level_sum);
        nearest_below += static_cast<long double>(static_cast<float>(residual)) < residual;
      }
      // The case that rounding to nearest would get wrong is common here
      // (one value per center leaves too little residual to count on).
      if (dim > 1) {
        EXPECT_GT(nearest_below, kCenters / 8);
      }
    }
  }
}

TEST(PrefilterBounds, CenterValuesBoundWhatTheyStandFor) {
  center_values_bound_what_they_stand_for<float>();
  center_values_bound_what_they_stand_for<double>();
}

TEST(PrefilterBounds, RoundUpNeverLandsBelow) {
  // 1 + 2^-30 lies between two floats and would round to 1.0f, which is below it; the next float
  // up is wanted. The last value exceeds the largest float, so its bound is infinity.
  const double values[] = {0.0, 1.0, 1.0 + 0x1p-30, -1.0 - 0x1p-30, 1e-300, 3.4028235e38 * 1.5};
  for (const double v : values) {
    SCOPED_TRACE(v);
    const float up = round_up_to_float(v);
    EXPECT_GE(static_cast<double>(up), v);
    // The bound must also be tight: the next float down has to lie below v, so always answering
    // infinity would fail.
    EXPECT_LT(static_cast<double>(std::nextafter(up, -std::numeric_limits<float>::infinity())), v);
  }
}

// round_up_to_float steps to the next float by its bits; it must agree with
// the maths library's nextafter everywhere, signs, subnormals and zero included.
TEST(PrefilterBounds, RoundUpAgreesWithNextafter) {
  const auto reference = [](double v) {
    float rounded = static_cast<float>(v);
    if (static_cast<double>(rounded) < v) {
      rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
    }
    return rounded;
  };
  const float denorm = std::numeric_limits<float>::denorm_min();
  std::vector<double> values = {0.0, -0.0, 1e-300, -1e-300, 0.75 * denorm, -0.75 * denorm,
                                1.5 * denorm, -1.5 * denorm, 0x1p-126 * (1 + 0x1p-30),
                                -0x1p-126 * (1 - 0x1p-30), 1.0 + 0x1p-40, -1.0 - 0x1p-40,
                                3.4028235e38 * 1.5, -3.4028235e38 * 1.5};
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> exponent(-160, 130);
  std::uniform_real_distribution<double> mantissa(-2.0, 2.0);
  for (int i = 0; i < 20000; ++i) values.push_back(std::ldexp(mantissa(rng), exponent(rng)));
  for (const double v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(round_up_to_float(v)),
              std::bit_cast<std::uint32_t>(reference(v)));
  }
}

TEST(PrefilterBounds, DomainOfTheLargestMagnitude) {
  // Zero is inside although the tiny values between it and 2^-40 are not. NaN fails every ordered
  // comparison, so a check that merely rejects values too large or too small would let it in.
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
