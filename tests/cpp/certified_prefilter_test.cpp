#include "distance/search/certified_prefilter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "backend/cpu_cluster_backend.h"
#include "distance/search/int8_search.h"
#include "distance/search/prefilter_bounds.h"
#include "hard_query_sets.h"

namespace solvane {
namespace {

using Backend = CpuClusterBackendT<float>;
using testing::hard_query_sets;
using testing::QuerySet;
using testing::unit_vectors;

Backend loaded(Backend::Search search, const std::vector<float>& centers, std::size_t n,
               std::size_t dim) {
  Backend backend(search);
  backend.load_centers(centers.data(), static_cast<std::int32_t>(n),
                       static_cast<std::int32_t>(dim));
  return backend;
}

bool same(const ClusterAssignment<float>& a, const ClusterAssignment<float>& b) {
  return a.cluster_id == b.cluster_id &&
         std::bit_cast<std::uint32_t>(a.distance) == std::bit_cast<std::uint32_t>(b.distance);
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
void expect_same_answers(const Backend& prefiltered, const Backend& full,
                         const std::vector<QuerySet>& sets, std::size_t dim, Tally& tally) {
  for (const QuerySet& set : sets) {
    SCOPED_TRACE(set.name);
    const std::size_t n_rows = set.rows.size() / dim;
    std::vector<ClusterAssignment<float>> batch(n_rows), expected_batch(n_rows);
    prefiltered.assign_batch(set.rows.data(), n_rows, batch.data());
    full.assign_batch(set.rows.data(), n_rows, expected_batch.data());
    for (std::size_t r = 0; r < n_rows; ++r) {
      const float* x = set.rows.data() + r * dim;
      PrefilterCounts counts;
      const ClusterAssignment<float> got = prefiltered.assign_counted(x, &counts);
      const ClusterAssignment<float> expected = full.assign(x);
      tally.add(counts);
      ASSERT_TRUE(same(got, expected)) << "row " << r << ": " << got.cluster_id << " "
                                       << got.distance << " against " << expected.cluster_id
                                       << " " << expected.distance;
      ASSERT_TRUE(same(batch[r], expected_batch[r])) << "batch row " << r;
    }
  }
}

class Prefilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!int8_search_supported()) GTEST_SKIP() << "no AVX-512 VNNI on this processor";
  }
};

TEST_F(Prefilter, AnswersAsTheFullScanOnHardSets) {
  // Dimensions around the 4-value groups, the 16-value query chunks and the
  // 64-byte rows; center counts around the 16-center panels and the
  // 128-center blocks.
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
    const Backend prefiltered =
        loaded(Backend::Search::kPrefilter, centers, shape.n_centers, shape.dim);
    const Backend full = loaded(Backend::Search::kFullScan, centers, shape.n_centers, shape.dim);
    ASSERT_TRUE(prefiltered.uses_prefilter());
    expect_same_answers(prefiltered, full,
                        hard_query_sets(centers, shape.n_centers, shape.dim, 60, 11), shape.dim,
                        tally);
  }
  EXPECT_GT(tally.first_stage_only, 0u);
  EXPECT_GT(tally.second_stage, 0u);
  EXPECT_GT(tally.full_scan, 0u);
}

TEST_F(Prefilter, AnswersAsTheFullScanWithDuplicatedCenters) {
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
  const Backend prefiltered = loaded(Backend::Search::kPrefilter, centers, n, kDim);
  const Backend full = loaded(Backend::Search::kFullScan, centers, n, kDim);
  Tally tally;
  expect_same_answers(prefiltered, full, hard_query_sets(centers, n, kDim, 80, 5), kDim, tally);
  EXPECT_EQ(prefiltered.assign(three.data()).cluster_id, 3);
  PrefilterCounts counts;
  prefiltered.assign_counted(three.data(), &counts);
  EXPECT_TRUE(counts.used_full_scan);
}

TEST_F(Prefilter, CentersOutsideTheDomainKeepTheFullScan) {
  const std::size_t dim = 16, n = 40;
  std::mt19937 rng(5);
  const float outside[] = {std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 1e20f, 1e-20f};
  for (const float value : outside) {
    SCOPED_TRACE(value);
    std::vector<float> centers = unit_vectors(n, dim, rng);
    // One center's largest value: 1e-20 alone keeps it tiny but not zero.
    if (value == 1e-20f) {
      std::fill_n(centers.begin() + 7 * dim, dim, 0.0f);
    }
    centers[7 * dim + 2] = value;
    EXPECT_FALSE(loaded(Backend::Search::kPrefilter, centers, n, dim).uses_prefilter());
  }
  // The domain's edges and an all-zero center are inside.
  std::vector<float> centers = unit_vectors(n, dim, rng);
  std::fill_n(centers.begin(), dim, 0.0f);
  centers[5 * dim] = 0x1p40f;
  centers[9 * dim + 1] = -0x1p40f;
  std::fill_n(centers.begin() + 11 * dim, dim, 0.0f);
  centers[11 * dim + 3] = 0x1p-40f;
  const Backend prefiltered = loaded(Backend::Search::kPrefilter, centers, n, dim);
  EXPECT_TRUE(prefiltered.uses_prefilter());
  Tally tally;
  expect_same_answers(prefiltered, loaded(Backend::Search::kFullScan, centers, n, dim),
                      hard_query_sets(centers, n, dim, 40, 9), dim, tally);
}

TEST_F(Prefilter, AShrunkenBoundGivesWrongAnswersAndTheTrueBoundNone) {
  // The comparisons above only mean something if a bound that is too small
  // would be caught: shrink every error term and count the wrong answers on
  // the sets where the winner is hardest to tell.
  constexpr std::size_t n = 256, dim = 384;
  std::mt19937 rng(17);
  const std::vector<float> centers = unit_vectors(n, dim, rng);
  const Backend full = loaded(Backend::Search::kFullScan, centers, n, dim);
  const std::vector<QuerySet> sets = hard_query_sets(centers, n, dim, 400, 23);
  const std::vector<PairBlock<float>> blocks = pack_center_pairs(centers.data(), n, dim);
  const CenterPairs<float> pairs{blocks.data(), centers.data(), n, dim};
  const TileSet<float>& tiles = tile_set<float>(KernelVariant::kAvx512);
  const auto wrong_answers = [&](double error_scale) {
    const std::optional<CertifiedPrefilter> prefilter =
        CertifiedPrefilter::build(centers.data(), n, dim, error_scale);
    std::size_t wrong = 0;
    for (const QuerySet& set : sets) {
      for (std::size_t r = 0; r < set.rows.size() / dim; ++r) {
        const float* x = set.rows.data() + r * dim;
        const std::optional<NearestCenter> got =
            prefilter->nearest(x, tiles, pairs, std::numeric_limits<float>::max());
        const ClusterAssignment<float> expected = full.assign(x);
        if (got && got->index != expected.cluster_id) ++wrong;
      }
    }
    return wrong;
  };
  EXPECT_GT(wrong_answers(0.01), 10u);
  EXPECT_EQ(wrong_answers(1.0), 0u);
}

TEST(PrefilterChoice, FollowsTheCrossoverForFloat32Only) {
  // Just under and at each limit: the center count, then n * dim.
  constexpr auto kCenters = static_cast<std::size_t>(Backend::kPrefilterMinCenters);
  constexpr auto kSize = static_cast<std::size_t>(Backend::kPrefilterMinSize);
  const struct {
    std::size_t n_centers, dim;
    bool chosen;
  } cases[] = {{kCenters - 1, kSize / (kCenters - 1) + 1, false},
               {kCenters, kSize / kCenters, true},
               {kCenters, kSize / kCenters - 1, false},
               {kSize / 8, 8, true},
               {kSize / 8 - 1, 8, false}};
  std::mt19937 rng(1);
  // Enough values for every case (each needs at most kSize + kCenters).
  const std::vector<float> centers = unit_vectors(1, 2 * kSize, rng);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n_centers << " x " << c.dim);
    EXPECT_EQ(loaded(Backend::Search::kAuto, centers, c.n_centers, c.dim).uses_prefilter(),
              c.chosen && int8_search_supported());
    EXPECT_FALSE(loaded(Backend::Search::kFullScan, centers, c.n_centers, c.dim).uses_prefilter());
  }
  // The float64 engine keeps the full scan.
  const std::vector<double> wide(centers.begin(), centers.end());
  CpuClusterBackendT<double> float64;
  float64.load_centers(wide.data(), static_cast<std::int32_t>(kCenters),
                       static_cast<std::int32_t>(kSize / kCenters));
  EXPECT_FALSE(float64.uses_prefilter());

  // A second load replaces the choice.
  Backend backend(Backend::Search::kAuto);
  backend.load_centers(centers.data(), static_cast<std::int32_t>(kCenters),
                       static_cast<std::int32_t>(kSize / kCenters));
  backend.load_centers(centers.data(), 3, 64);
  EXPECT_FALSE(backend.uses_prefilter());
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
