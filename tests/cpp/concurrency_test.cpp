// One engine serves many native threads at once: every answer given under
// contention must equal the answer of a single-threaded run. Built with
// SOLVANE_TSAN, the same cases also let ThreadSanitizer watch for races.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <latch>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/cpu_cluster_backend.h"
#include "distance/search/int8_search.h"
#include "engine/solvane.h"
#include "engine_builders.h"
#include "hard_query_sets.h"
#include "int8_kernel_params.h"

namespace solvane {
namespace {

using testing::build_engine;
using testing::make_model;
using testing::numbered_id;

constexpr std::size_t kThreads = 4;
constexpr std::size_t kRounds = 50;
constexpr std::size_t kClusters = 12;
// Four blocks of eight and a tail, so the kernels' remainder path runs too.
constexpr std::size_t kDim = 37;
constexpr std::size_t kEmbeddings = 72;
// Batches take the rows before the NaN and the infinity: more than the 64 rows
// a batch assigns at a time, and all of them routable.
constexpr std::size_t kBatchRows = 70;

// What one request gave: its result, or the message of what it threw.
template <typename T>
struct Outcome {
  RouteResult<T> result;
  std::string error;
};

template <typename T>
bool same_outcome(const Outcome<T>& a, const Outcome<T>& b) {
  // Distances compare bit for bit: a thread may not change the rounding.
  return a.error == b.error && a.result.selected_model == b.result.selected_model &&
         a.result.alternatives == b.result.alternatives &&
         a.result.cluster_id == b.result.cluster_id &&
         testing::bits(a.result.cluster_distance) == testing::bits(b.result.cluster_distance);
}

template <typename T, typename Fn>
std::vector<Outcome<T>> outcomes_of(Fn&& fn) {
  try {
    std::vector<Outcome<T>> outcomes;
    for (RouteResult<T>& result : fn()) outcomes.push_back({std::move(result), ""});
    return outcomes;
  } catch (const std::exception& e) {
    return {Outcome<T>{{}, e.what()}};
  }
}

// A cost bias and a filter that every embedding is routed with.
struct Setting {
  float cost_bias;
  std::vector<std::string> filter;
};

std::vector<Setting> settings() {
  const float inf = std::numeric_limits<float>::infinity();
  return {{0.0f, {}},
          {0.5f, {}},
          {1.0f, {"m1", "m3", "m4"}},
          {-3.0f, {"m5", "m0", "m2"}},
          {1e30f, {}},
          {inf, {"m2", "m4"}},
          {0.25f, {"nobody"}},
          // "short" has no rate for the upper clusters: those requests throw.
          {0.5f, {"short", "m0"}}};
}

// Six models whose order changes from cluster to cluster, and one without a
// rate for clusters from kClusters / 2 on.
std::vector<ModelFeatures> mixed_models() {
  std::vector<ModelFeatures> models;
  for (std::size_t k = 0; k < 6; ++k) {
    std::vector<float> rates;
    for (std::size_t c = 0; c < kClusters; ++c) {
      rates.push_back(static_cast<float>((k * 5 + c * 3) % 7) * 0.125f + 0.0625f);
    }
    const auto price = static_cast<float>(k % 4);
    models.push_back(make_model(numbered_id("m", k), rates, price, price + 0.5f));
  }
  models.push_back(make_model("short", std::vector<float>(kClusters / 2, 0.0f), 0.0f, 0.0f));
  return models;
}

// Row r sits near center r % kClusters (every value of center i is i), with a
// deterministic wobble; one row holds a NaN and one an infinity.
template <typename T>
std::vector<T> embeddings() {
  std::vector<T> data(kEmbeddings * kDim);
  std::uint32_t state = 12345;
  for (std::size_t r = 0; r < kEmbeddings; ++r) {
    for (std::size_t j = 0; j < kDim; ++j) {
      state = state * 1664525u + 1013904223u;
      const double wobble = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
      data[r * kDim + j] = static_cast<T>(static_cast<double>(r % kClusters) + 0.8 * wobble);
    }
  }
  data[kBatchRows * kDim + 3] = std::numeric_limits<T>::quiet_NaN();
  data[(kBatchRows + 1) * kDim + 36] = std::numeric_limits<T>::infinity();
  return data;
}

// Everything one engine answers for the fixed requests, as single routes and
// as one batch per setting.
template <typename T>
struct Answers {
  std::vector<Outcome<T>> routes;
  std::vector<std::vector<Outcome<T>>> batches;
};

template <typename T>
Outcome<T> route_once(const Solvane<T>& engine, const std::vector<T>& data, std::size_t row,
                      const Setting& setting) {
  return outcomes_of<T>([&] {
    return std::vector<RouteResult<T>>{
        engine.route(data.data() + row * kDim, kDim, setting.cost_bias, setting.filter)};
  })[0];
}

template <typename T>
std::vector<Outcome<T>> batch_once(const Solvane<T>& engine, const std::vector<T>& data,
                                   const Setting& setting) {
  return outcomes_of<T>([&] {
    return engine.route_batch(data.data(), kBatchRows, kDim, setting.cost_bias, setting.filter);
  });
}

// All answers to the fixed requests, worked through in an order that depends
// on `shift` (so that threads given different shifts work on different
// requests at the same moment) and stored in one fixed order.
template <typename T>
Answers<T> answers_of(const Solvane<T>& engine, const std::vector<T>& data, std::size_t shift) {
  const std::vector<Setting> all = settings();
  const std::size_t n_routes = all.size() * kEmbeddings;
  Answers<T> answers;
  answers.routes.resize(n_routes);
  answers.batches.resize(all.size());
  for (std::size_t i = 0; i < n_routes; ++i) {
    // 7 is coprime with n_routes, so this visits every request once.
    const std::size_t request = (i * 7 + shift) % n_routes;
    answers.routes[request] =
        route_once(engine, data, request % kEmbeddings, all[request / kEmbeddings]);
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::size_t s = (i + shift) % all.size();
    answers.batches[s] = batch_once(engine, data, all[s]);
  }
  return answers;
}

template <typename T>
std::size_t count_differences(const std::vector<Outcome<T>>& got,
                              const std::vector<Outcome<T>>& want) {
  if (got.size() != want.size()) return std::max(got.size(), want.size());
  std::size_t differences = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!same_outcome(got[i], want[i])) ++differences;
  }
  return differences;
}

template <typename T>
std::size_t count_differences(const Answers<T>& got, const Answers<T>& want) {
  std::size_t differences = count_differences(got.routes, want.routes);
  for (std::size_t s = 0; s < want.batches.size(); ++s) {
    differences += count_differences(got.batches[s], want.batches[s]);
  }
  return differences;
}

// Starts kThreads threads together on `work(thread)` and returns what each
// counted.
template <typename Work>
std::vector<std::size_t> run_together(Work work) {
  std::vector<std::size_t> counts(kThreads, 0);
  std::latch start(static_cast<std::ptrdiff_t>(kThreads));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      counts[t] = work(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return counts;
}

template <typename T>
class ConcurrentRouting : public ::testing::Test {};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ConcurrentRouting, Precisions);

TYPED_TEST(ConcurrentRouting, ThreadsSharingOneEngineAnswerAsOneThreadDoes) {
  using T = TypeParam;
  const Solvane<T> engine =
      build_engine<T>(testing::engine_checkpoint<T>(kClusters, kDim, mixed_models()));
  const std::vector<T> data = embeddings<T>();
  const Answers<T> expected = answers_of(engine, data, 0);
  // The requests reach both paths: answers and errors.
  std::size_t n_errors = 0;
  for (const Outcome<T>& outcome : expected.routes) n_errors += outcome.error.empty() ? 0 : 1;
  ASSERT_GT(n_errors, 0u);
  ASSERT_LT(n_errors, expected.routes.size() / 2);

  const std::vector<std::size_t> differences = run_together([&](std::size_t thread) {
    std::size_t total = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
      total += count_differences(answers_of(engine, data, thread * 13 + round), expected);
    }
    return total;
  });
  for (std::size_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(differences[t], 0u);
  }
}

// route_ranked ranks on the stack for up to ModelScorer::kStackModels models
// and in buffers of each thread's own beyond: threads ranking many models at
// once into their own answers must each get the single-threaded ranking.
TYPED_TEST(ConcurrentRouting, ThreadsRankingManyModelsGetOneThreadsRankings) {
  using T = TypeParam;
  constexpr std::size_t kManyModels = ModelScorer::kStackModels * 2 + 5;
  std::vector<ModelFeatures> models;
  for (std::size_t k = 0; k < kManyModels; ++k) {
    std::vector<float> rates;
    for (std::size_t c = 0; c < kClusters; ++c) {
      rates.push_back(static_cast<float>((k * 5 + c * 3) % 11) * 0.0625f);
    }
    const auto price = static_cast<float>(k % 7);
    models.push_back(make_model(numbered_id("m", k), rates, price, price));
  }
  const Solvane<T> engine = build_engine<T>(testing::engine_checkpoint<T>(kClusters, kDim, models));
  const std::vector<T> data = embeddings<T>();
  const auto rank_all = [&](std::size_t shift) {
    std::vector<std::vector<std::int32_t>> rankings(kBatchRows);
    for (std::size_t i = 0; i < kBatchRows; ++i) {
      const std::size_t row = (i + shift) % kBatchRows;
      std::vector<std::int32_t> ranking(engine.n_models(), -1);
      const RankedRoute<T> route =
          engine.route_ranked(data.data() + row * kDim, kDim, 0.4f, {}, ranking.data());
      ranking.resize(route.n_ranked);
      rankings[row] = std::move(ranking);
    }
    return rankings;
  };
  const std::vector<std::vector<std::int32_t>> expected = rank_all(0);
  ASSERT_EQ(expected[0].size(), kManyModels);
  const std::vector<std::size_t> differences = run_together([&](std::size_t thread) {
    std::size_t total = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::vector<std::vector<std::int32_t>> got = rank_all(thread * 13 + round);
      for (std::size_t row = 0; row < kBatchRows; ++row) total += got[row] != expected[row];
    }
    return total;
  });
  for (std::size_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(differences[t], 0u);
  }
}

// Engines built at the same moment on several threads (in a fresh test process
// these are the first constructions, which also detect the processor's
// capabilities) answer as an engine built alone does.
TYPED_TEST(ConcurrentRouting, EnginesBuiltConcurrentlyAnswerAlike) {
  using T = TypeParam;
  const SolvaneCheckpoint checkpoint =
      testing::engine_checkpoint<T>(kClusters, kDim, mixed_models());
  const std::vector<T> data = embeddings<T>();

  std::vector<Answers<T>> answers(kThreads);
  run_together([&](std::size_t thread) {
    answers[thread] = answers_of(build_engine<T>(checkpoint), data, thread);
    return std::size_t{0};
  });

  const Answers<T> expected = answers_of(build_engine<T>(checkpoint), data, 0);
  for (std::size_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(count_differences(answers[t], expected), 0u);
  }
}

// The prefiltered search keeps its per-query scratch on the stack and only
// reads what load_centers built: threads sharing one backend get the full
// scan's answers, one row at a time and in batches, with every int8 kernel
// set this processor runs (the others skip by name).
class ConcurrentPrefilter : public ::testing::TestWithParam<Int8Kernel> {};

TEST_P(ConcurrentPrefilter, ThreadsSharingAPrefilteredBackendAnswerAsTheFullScan) {
  const Int8Kernel kernel = GetParam();
  if (!is_int8_kernel_supported(kernel)) {
    GTEST_SKIP() << "the " << int8_kernel_name(kernel) << " int8 kernels do not run here";
  }
  RecordProperty("int8_kernel", int8_kernel_name(kernel));
  using Backend = CpuClusterBackendT<float>;
  constexpr std::size_t kCenters = 300, kWidth = 40, kPerSet = 12;
  std::mt19937 rng(29);
  const std::vector<float> centers = testing::unit_vectors(kCenters, kWidth, rng);
  std::vector<float> rows;
  for (const testing::QuerySet& set :
       testing::hard_query_sets(centers, kCenters, kWidth, kPerSet, 31)) {
    rows.insert(rows.end(), set.rows.begin(), set.rows.end());
  }
  const std::size_t n_rows = rows.size() / kWidth;
  Backend prefiltered(Backend::Search::kPrefilter, kernel);
  prefiltered.load_centers(centers.data(), kCenters, kWidth);
  ASSERT_TRUE(prefiltered.uses_prefilter());
  std::vector<ClusterAssignment<float>> expected(n_rows);
  Backend full(Backend::Search::kFullScan);
  full.load_centers(centers.data(), kCenters, kWidth);
  full.assign_batch(rows.data(), n_rows, expected.data());
  const auto same = [](const ClusterAssignment<float>& a, const ClusterAssignment<float>& b) {
    return a.cluster_id == b.cluster_id &&
           std::bit_cast<std::uint32_t>(a.distance) == std::bit_cast<std::uint32_t>(b.distance);
  };

  const std::vector<std::size_t> differences = run_together([&](std::size_t thread) {
    std::size_t total = 0;
    std::vector<ClusterAssignment<float>> batch(n_rows);
    for (std::size_t round = 0; round < 5; ++round) {
      for (std::size_t i = 0; i < n_rows; ++i) {
        const std::size_t r = (i * 7 + thread + round) % n_rows;
        total += same(prefiltered.assign(rows.data() + r * kWidth), expected[r]) ? 0 : 1;
      }
      prefiltered.assign_batch(rows.data(), n_rows, batch.data());
      for (std::size_t r = 0; r < n_rows; ++r) total += same(batch[r], expected[r]) ? 0 : 1;
    }
    return total;
  });
  for (std::size_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(differences[t], 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Int8Kernels, ConcurrentPrefilter, ::testing::ValuesIn(kAllInt8Kernels),
                         testing::int8_kernel_test_name);

}  // namespace
}  // namespace solvane
