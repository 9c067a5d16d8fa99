/*
 * Checks how models are scored and ordered for one cluster: score is the error rate plus a cost
 * weight times the normalised price, lowest first, with ties left in checkpoint order. Tests build
 * a small model list, load it through make_scorer and compare rank() with literal orders or with
 * properties such as completeness. ids_of reduces a ranking to its ids, and
 * expect_ranked_ids_match then holds ranked_ids() to the same answer. rank_into(), which writes
 * model indexes to a caller's buffer, is held to rank() in the same way.
 */
#include "engine/model_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::abc_models;
using testing::make_model;

// With the default bounds 0 and 1 the cost weight equals the cost bias, so tests that omit them
// can read the bias as the weight.
ModelScorer make_scorer(const std::vector<ModelFeatures>& models, float cost_bias_min = 0.0f,
                        float cost_bias_max = 1.0f) {
  ModelScorer scorer;
  scorer.set_models(models);
  scorer.set_cost_bias_bounds(cost_bias_min, cost_bias_max);
  return scorer;
}

std::vector<std::string> ids_of(const std::vector<ModelScore>& ranking) {
  std::vector<std::string> ids;
  for (const ModelScore& entry : ranking) ids.push_back(entry.model_id);
  return ids;
}

// The engine's path must give exactly the public ranking's order.
void expect_ranked_ids_match(const ModelScorer& scorer, std::int32_t cluster_id, float cost_bias,
                             const std::vector<std::string>& filter) {
  // This proves agreement only. An error shared by both paths would pass, so callers also check
  // rank() against an expectation of their own.
  EXPECT_EQ(scorer.ranked_ids(cluster_id, cost_bias, filter),
            ids_of(scorer.rank(cluster_id, cost_bias, filter)));
}

// A and C have normalised price 1 and the free B has 0, so only A and C move with the bias. At
// 0.5, A scores 0.10 + 0.5 * 1 = 0.60 and C 0.65, while B stays at 0.20 and goes from last to
// first.
TEST(ModelScorer, RanksWorkedExample) {
  struct Case {
    float cost_bias;
    float score_a, score_b, score_c;
    std::vector<std::string> ranking;
  };
  const Case cases[] = {
      {0.0f, 0.10f, 0.20f, 0.15f, {"A", "C", "B"}},
      {0.5f, 0.60f, 0.20f, 0.65f, {"B", "A", "C"}},
      {1.0f, 1.10f, 0.20f, 1.15f, {"B", "A", "C"}},
  };
  const ModelScorer scorer = make_scorer(abc_models());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cost_bias);
    const std::vector<ModelScore> ranking = scorer.rank(0, c.cost_bias, {});
    EXPECT_EQ(ids_of(ranking), c.ranking);
    for (const ModelScore& entry : ranking) {
      SCOPED_TRACE(entry.model_id);
      // Expected values are looked up by id, not by position, because the order changes from case
      // to case.
      const bool is_b = entry.model_id == "B";
      const float error_rate = entry.model_id == "A" ? 0.10f : is_b ? 0.20f : 0.15f;
      const float score = entry.model_id == "A" ? c.score_a : is_b ? c.score_b : c.score_c;
      // The score is a rounded sum, so it gets a few float steps of tolerance; the fields below
      // must match exactly.
      EXPECT_FLOAT_EQ(entry.score, score);
      EXPECT_EQ(entry.error_rate, error_rate);
      EXPECT_EQ(entry.accuracy, 1.0f - error_rate);
      EXPECT_EQ(entry.cost_per_1m_tokens, is_b ? 0.0f : 2.0f);
      EXPECT_EQ(entry.normalized_cost, is_b ? 0.0f : 1.0f);
    }
    expect_ranked_ids_match(scorer, 0, c.cost_bias, {});
  }
}

// Every average is 2, for example (1 + 3) / 2 for P and (4 + 0) / 2 for R. A zero range must give
// normalised price 0 rather than the NaN of 0 / 0, which leaves the error rate as the whole score.
TEST(ModelScorer, EqualPricesRankByErrorRateWhateverTheBias) {
  // Same average price from different splits: the price range is 0.
  const ModelScorer scorer = make_scorer({make_model("P", {0.3f}, 1.0f, 3.0f),
                                          make_model("Q", {0.1f}, 2.0f, 2.0f),
                                          make_model("R", {0.2f}, 4.0f, 0.0f),
                                          make_model("S", {0.1f}, 0.0f, 4.0f)});
  for (const float cost_bias : {-1.0f, 0.0f, 0.5f, 1.0f, 5.0f}) {
    SCOPED_TRACE(cost_bias);
    const std::vector<ModelScore> ranking = scorer.rank(0, cost_bias, {});
    // Q and S tie; checkpoint order decides.
    EXPECT_EQ(ids_of(ranking), (std::vector<std::string>{"Q", "S", "R", "P"}));
    for (const ModelScore& entry : ranking) {
      EXPECT_EQ(entry.normalized_cost, 0.0f);
      EXPECT_EQ(entry.score, entry.error_rate);
    }
  }
}

TEST(ModelScorer, NormalisedPriceIsComputedInFloat32) {
  // The middle price normalises to 0.13042282 in float32; in float64 the
  // same quotient rounds to 0.1304228, one float32 step lower. "Even" carries
  // the float32 value as its error rate, so at bias 1 it ties with "Middle"
  // and keeps its checkpoint place; the float64 value would put Middle first.
  const float float32_normalised = 0.13042282f;
  // Cheapest and Dearest set the price range. They also tie at bias 1, as 1 + 0 and 0 + 1, so
  // their checkpoint order decides the last two places.
  const ModelScorer scorer = make_scorer({make_model("Even", {float32_normalised}, 0.15f, 0.15f),
                                          make_model("Middle", {0.0f}, 8.391114f, 8.391114f),
                                          make_model("Cheapest", {1.0f}, 0.15f, 0.15f),
                                          make_model("Dearest", {0.0f}, 63.33768f, 63.33768f)});
  const std::vector<ModelScore> ranking = scorer.rank(0, 1.0f, {});
  EXPECT_EQ(ids_of(ranking), (std::vector<std::string>{"Even", "Middle", "Cheapest", "Dearest"}));
  // Exact comparison matters here: EXPECT_FLOAT_EQ accepts values up to four float32 steps apart
  // and would let the float64 result through.
  EXPECT_EQ(ranking[1].normalized_cost, float32_normalised);
  EXPECT_EQ(ranking[0].score, ranking[1].score);
  expect_ranked_ids_match(scorer, 0, 1.0f, {});
}

// The weight is min + bias * (max - min). Bounds 0.2 and 0.6 at bias -1 give 0.2 - 0.4 = -0.2, and
// the reversed bounds 1 and 0 at bias 0.25 give 1 - 0.25 = 0.75.
TEST(ModelScorer, CostWeightInterpolatesBoundsWithoutClamping) {
  struct Case {
    const char* name;
    float cost_bias_min, cost_bias_max, cost_bias;
    float cost_weight;
  };
  const Case cases[] = {
      {"bias 0 gives the lower bound", 0.0f, 1.0f, 0.0f, 0.0f},
      {"bias 1 gives the upper bound", 0.0f, 1.0f, 1.0f, 1.0f},
      {"negative bias raises dearer models", 0.0f, 1.0f, -1.0f, -1.0f},
      {"bias above 1 extrapolates", 0.0f, 1.0f, 2.0f, 2.0f},
      {"custom bounds at 0", 0.2f, 0.6f, 0.0f, 0.2f},
      {"custom bounds at 1", 0.2f, 0.6f, 1.0f, 0.6f},
      {"custom bounds below 0", 0.2f, 0.6f, -1.0f, -0.2f},
      {"reversed bounds", 1.0f, 0.0f, 0.25f, 0.75f},
  };
  // The dear model's normalised price is 1 and its rate 0, so its score is
  // the cost weight itself; the free model always scores 0.5.
  const std::vector<ModelFeatures> models = {make_model("cheap", {0.5f}, 0.0f, 0.0f),
                                             make_model("dear", {0.0f}, 2.0f, 2.0f)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelScorer scorer = make_scorer(models, c.cost_bias_min, c.cost_bias_max);
    const std::vector<ModelScore> ranking = scorer.rank(0, c.cost_bias, {});
    ASSERT_EQ(ranking.size(), 2u);
    // The dear model can be in either place, depending on whether the weight is below 0.5.
    const ModelScore& dear = ranking[0].model_id == "dear" ? ranking[0] : ranking[1];
    EXPECT_FLOAT_EQ(dear.score, c.cost_weight);
    // No case has a weight of 0.5, so the two models never tie and the winner is clear.
    EXPECT_EQ(ranking[0].model_id, c.cost_weight < 0.5f ? "dear" : "cheap");
  }
}

TEST(ModelScorer, FilterKeepsOnlyNamedModels) {
  struct Case {
    const char* name;
    std::vector<std::string> filter;
    std::vector<std::string> ranking;
  };
  // At bias 0.5 the full order is B, A, C, and each filtered result is a subsequence of it. An
  // empty filter differs from one that matches nothing: the first ranks all models, the second
  // none.
  const Case cases[] = {
      {"empty filter means all", {}, {"B", "A", "C"}},
      {"unknown id is ignored", {"B", "X"}, {"B"}},
      {"nothing matches", {"X"}, {}},
      {"duplicate names the model once", {"A", "A"}, {"A"}},
      {"filter order is irrelevant", {"C", "B", "A"}, {"B", "A", "C"}},
      {"subset in reverse order", {"C", "A"}, {"A", "C"}},
      {"comparison is case-sensitive", {"a", "b"}, {}},
      {"empty id matches nothing", {""}, {}},
  };
  const ModelScorer scorer = make_scorer(abc_models());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(scorer.rank(0, 0.5f, c.filter)), c.ranking);
    expect_ranked_ids_match(scorer, 0, 0.5f, c.filter);
  }
}

// If the bounds came from A and C alone, the range would be 0 and the scores 0.10 and 0.15. The
// order would still be A, C, so the prices and scores have to be checked too.
TEST(ModelScorer, PriceBoundsCoverModelsOutsideTheFilter) {
  // A and C cost the same; only the free B, filtered out, spreads the prices.
  const ModelScorer scorer = make_scorer(abc_models());
  const std::vector<ModelScore> ranking = scorer.rank(0, 0.5f, {"A", "C"});
  ASSERT_EQ(ids_of(ranking), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(ranking[0].normalized_cost, 1.0f);
  EXPECT_EQ(ranking[1].normalized_cost, 1.0f);
  EXPECT_FLOAT_EQ(ranking[0].score, 0.60f);
  EXPECT_FLOAT_EQ(ranking[1].score, 0.65f);
}

TEST(ModelScorer, RejectsClustersWithoutRates) {
  struct Case {
    const char* name;
    std::int32_t cluster_id;
    std::vector<std::string> filter;
    const char* message;
  };
  // A negative id throws even when the filter matches no model. Otherwise only models that pass
  // the filter are checked, and the error names the first short one in checkpoint order: cluster 3
  // stops at m1, while cluster 2 is still valid for m1 and stops at m2.
  const Case cases[] = {
      {"negative cluster", -2, {}, "cluster_id must be non-negative, got -2"},
      {"negative before any filter", -1, {"X"}, "cluster_id must be non-negative, got -1"},
      {"first short model is named", 3, {},
       "cluster_id 3 is out of bounds for model 'm1' which has 3 error rates"},
      {"filtered-out model is not examined", 3, {"m2", "m0"},
       "cluster_id 3 is out of bounds for model 'm2' which has 2 error rates"},
      {"first invalid index", 2, {},
       "cluster_id 2 is out of bounds for model 'm2' which has 2 error rates"},
      {"model without rates", 0, {"empty"},
       "cluster_id 0 is out of bounds for model 'empty' which has 0 error rates"},
  };
  // The rate counts fall from 4 to 3, 2 and 0, so different cluster ids fail first at different
  // models.
  const ModelScorer scorer = make_scorer({make_model("m0", {0.1f, 0.2f, 0.3f, 0.4f}, 1.0f, 1.0f),
                                          make_model("m1", {0.1f, 0.2f, 0.3f}, 1.0f, 1.0f),
                                          make_model("m2", {0.1f, 0.2f}, 1.0f, 1.0f),
                                          make_model("empty", {}, 1.0f, 1.0f)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_throw_message<std::invalid_argument>(
        [&] { scorer.rank(c.cluster_id, 0.5f, c.filter); }, c.message);
    testing::expect_throw_message<std::invalid_argument>(
        [&] { scorer.ranked_ids(c.cluster_id, 0.5f, c.filter); }, c.message);
  }
  // The last index every eligible model has, and a filter that skips the short ones.
  EXPECT_EQ(scorer.rank(1, 0.5f, {"m0", "m1", "m2"}).size(), 3u);
  EXPECT_EQ(ids_of(scorer.rank(3, 0.5f, {"m0"})), std::vector<std::string>{"m0"});
}

TEST(ModelScorer, EqualScoresKeepCheckpointOrderAtAnyLength) {
  // Rates repeat in three groups; within a group the scores tie.
  for (const std::size_t n : {2u, 32u, 33u, 100u}) {
    SCOPED_TRACE(n);
    std::vector<ModelFeatures> models;
    for (std::size_t i = 0; i < n; ++i) {
      // i * 7 leaves the same remainder as i when divided by 3, so the rates cycle through 0, 0.25
      // and 0.5. With equal prices and bias 0 the rate is the score.
      const float rate = static_cast<float>((i * 7) % 3) * 0.25f;
      models.push_back(make_model(testing::numbered_id("m", i), {rate}, 1.0f, 1.0f));
    }
    std::vector<std::string> expected;
    // Walking the groups from the lowest rate up, and each group by index, gives the stable order
    // without relying on a sort.
    for (const std::size_t group : {0u, 1u, 2u}) {
      for (std::size_t i = 0; i < n; ++i) {
        if ((i * 7) % 3 == group) expected.push_back(models[i].model_id);
      }
    }
    const ModelScorer scorer = make_scorer(models);
    EXPECT_EQ(ids_of(scorer.rank(0, 0.0f, {})), expected);
    expect_ranked_ids_match(scorer, 0, 0.0f, {});
  }
}

// rank_into sorts in place by runs of 32 merged pairwise, on the stack up to
// kStackModels models and in a per-thread buffer beyond: every count around
// those edges must give rank()'s order (a stable sort of the same scores).
TEST(ModelScorer, RankIntoGivesRanksOrderAroundItsBufferEdges) {
  // 31 to 33 surround one run and 63 to 65 two; 97 and 129 leave a last run of a single model, and
  // 300 makes nine full runs and one of 12.
  constexpr std::size_t kCounts[] = {1, 31, 32, 33, 63, 64, 65, 97, 129, 300};
  // The state starts from a fixed value and carries over between counts, so each count gets other
  // data but every test run repeats the same sequence.
  std::uint32_t state = 7;
  for (const std::size_t n : kCounts) {
    SCOPED_TRACE(n);
    std::vector<ModelFeatures> models;
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      // Few distinct rates and prices, so many scores tie.
      const float rate = static_cast<float>(state >> 28) * 0.0625f;
      // The top four bits give 16 rates from 0 to 0.9375, and the remainder gives prices 0 to 4.
      // That is at most 80 distinct pairs, so 300 models must repeat some.
      const auto price = static_cast<float>((state >> 20) % 5);
      models.push_back(make_model(testing::numbered_id("m", i), {rate, 0.5f}, price, price));
    }
    const ModelScorer scorer = make_scorer(models);
    // For n = 1 this names m0 twice and an absent m3, so unknown and duplicate ids are covered
    // here as well.
    const std::vector<std::string> filter = {"m0", "m3", testing::numbered_id("m", n - 1)};
    for (const float cost_bias : {0.0f, 0.3f, 1.0f}) {
      SCOPED_TRACE(cost_bias);
      for (const auto& names : {std::vector<std::string>{}, filter}) {
        const std::vector<std::string> expected = ids_of(scorer.rank(0, cost_bias, names));
        // The buffer has room for every model, even when the filter keeps fewer. Only the first
        // n_ranked entries are read back.
        std::vector<std::int32_t> out(n, -1);
        const std::size_t n_ranked =
            scorer.rank_into(0, cost_bias, scorer.filter_for(names), out.data());
        ASSERT_EQ(n_ranked, expected.size());
        std::vector<std::string> got;
        for (std::size_t i = 0; i < n_ranked; ++i) {
          // The entries of out are positions in the list given to set_models, so they index models
          // directly.
          got.push_back(models[static_cast<std::size_t>(out[i])].model_id);
        }
        EXPECT_EQ(got, expected);
      }
    }
  }
}

// With no models there is no rate list to be too short, so cluster 7 gives an empty ranking
// instead of throwing.
TEST(ModelScorer, NoModelsRankNothing) {
  const ModelScorer scorer = make_scorer({});
  EXPECT_TRUE(scorer.rank(0, 0.5f, {}).empty());
  EXPECT_TRUE(scorer.rank(7, 0.5f, {"A"}).empty());
  EXPECT_TRUE(scorer.ranked_ids(0, 0.5f, {}).empty());
}

// NaN compares false with everything, so a plain less-than on scores is no valid sort order. No
// particular order is expected here, only that no model is lost or repeated and that the result is
// the same each time.
TEST(ModelScorer, NonFiniteValuesRankEveryModelOnceAndRepeatably) {
  // An unvalidated checkpoint: NaN rates, and an infinite and a NaN price.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<ModelFeatures> models;
  for (std::size_t i = 0; i < 70; ++i) {
    const float rate = i % 3 == 0 ? nan : static_cast<float>(i % 11) * 0.05f;
    // Neither 5 nor 8 is a multiple of 3, so the infinite and the NaN price each meet a finite
    // rate.
    const float price = i == 5 ? inf : i == 8 ? nan : static_cast<float>(i % 4);
    models.push_back(make_model(testing::numbered_id("m", i), {rate}, price, 1.0f));
  }
  std::vector<std::string> all_ids;
  for (const ModelFeatures& model : models) all_ids.push_back(model.model_id);
  std::sort(all_ids.begin(), all_ids.end());

  const ModelScorer scorer = make_scorer(models);
  for (const float cost_bias : {0.0f, 0.5f}) {
    SCOPED_TRACE(cost_bias);
    // Ids are compared rather than scores, since a NaN score would not equal itself.
    const std::vector<std::string> first = ids_of(scorer.rank(0, cost_bias, {}));
    EXPECT_EQ(ids_of(scorer.rank(0, cost_bias, {})), first);
    expect_ranked_ids_match(scorer, 0, cost_bias, {});
    std::vector<std::string> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, all_ids);
  }
  // m3 has a NaN rate, m5 the infinite price and m8 the NaN price; a filter naming them must still
  // keep all three.
  EXPECT_EQ(scorer.rank(0, 0.5f, {"m3", "m5", "m8"}).size(), 3u);
}

}  // namespace
}  // namespace solvane
