/*
 * Tests Solvane end to end: building it from a checkpoint, routing one embedding, routing a batch,
 * and the errors of each step. Construction reports failure through a Result, while routing
 * throws. Routing finds the cluster for the embedding and ranks the models by their rates in that
 * cluster and their prices, so expected orders come from a separate ModelScorer through
 * ranked_ids. The typed tests run in float and double; the first two tests cover checkpoints of
 * the wrong precision.
 */
#include "engine/solvane.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::abc_models;
using testing::build_engine;
using testing::engine_checkpoint;
using testing::make_model;

// Five models whose order differs from cluster to cluster.
std::vector<ModelFeatures> five_models(std::size_t n_clusters) {
  std::vector<ModelFeatures> models;
  for (std::size_t k = 0; k < 5; ++k) {
    std::vector<float> rates;
    for (std::size_t c = 0; c < n_clusters; ++c) {
      // Multiplying k by 3 modulo 5 gives the five models five different rates in a cluster, and c
      // shifts them. Cluster 0 has 0.05, 0.35, 0.15, 0.45, 0.25 for m0 to m4, so by rate alone m0
      // leads; in cluster 1 m1 does. The pattern repeats after five clusters.
      rates.push_back(static_cast<float>((k * 3 + c * 2) % 5) * 0.1f + 0.05f);
    }
    // Prices rise with k, so cost and error rate pull the order in different directions and the
    // cost bias matters.
    const auto price = static_cast<float>(k);
    models.push_back(make_model(testing::numbered_id("m", k), rates, price, 2.0f * price));
  }
  return models;
}

template <typename T>
void expect_same_route(const RouteResult<T>& actual, const RouteResult<T>& expected) {
  // Distances are compared with ==, so an expected NaN would fail here.
  EXPECT_EQ(actual.selected_model, expected.selected_model);
  EXPECT_EQ(actual.alternatives, expected.alternatives);
  EXPECT_EQ(actual.cluster_id, expected.cluster_id);
  EXPECT_EQ(actual.cluster_distance, expected.cluster_distance);
}

// The order the scorer gives, as the engine should report it.
std::vector<std::string> ranked_ids(const std::vector<ModelFeatures>& models,
                                    std::int32_t cluster_id, float cost_bias,
                                    const std::vector<std::string>& filter) {
  ModelScorer scorer;
  scorer.set_models(models);
  // These bounds must match the engine's, or the same cost_bias would weigh prices differently and
  // the orders could part for no fault in routing.
  scorer.set_cost_bias_bounds(0.0f, 1.0f);
  std::vector<std::string> ids;
  for (const ModelScore& entry : scorer.rank(cluster_id, cost_bias, filter)) {
    ids.push_back(entry.model_id);
  }
  return ids;
}

template <typename T>
std::vector<std::string> ids_of(const RouteResult<T>& result) {
  std::vector<std::string> ids;
  // An empty selected id means that no model passed the filter. Leaving it out makes the result
  // comparable with the scorer's empty ranking.
  if (!result.selected_model.empty()) ids.push_back(result.selected_model);
  ids.insert(ids.end(), result.alternatives.begin(), result.alternatives.end());
  return ids;
}

template <typename T>
std::string refusal(const std::string& dtype) {
  SolvaneCheckpoint checkpoint = engine_checkpoint<T>(2, 3, abc_models(2));
  // Only the dtype text is changed; the centers keep precision T, so the refusal comes from the
  // text.
  checkpoint.embedding.dtype = dtype;
  const Result<Solvane<T>> result = Solvane<T>::from_checkpoint(std::move(checkpoint));
  // A checkpoint that is accepted gives a text that equals none of the expected messages, so the
  // comparison fails instead of error() throwing.
  if (result.has_value()) return "<built>";
  return result.error();
}

TEST(Solvane, RefusesOtherDtypesByExactText) {
  struct Case {
    // A pointer to an instance of refusal lets one table cover both precisions.
    std::string (*refuse)(const std::string&);
    const char* dtype;
    const char* message;
  };
  // The text must match exactly: another case, a trailing space or an empty text is refused, and
  // the message repeats it unchanged.
  const Case cases[] = {
      {refusal<float>, "float64",
       "Solvane<float> requires float32 checkpoint, but checkpoint dtype is float64"},
      {refusal<float>, "Float32",
       "Solvane<float> requires float32 checkpoint, but checkpoint dtype is Float32"},
      {refusal<float>, "float32 ",
       "Solvane<float> requires float32 checkpoint, but checkpoint dtype is float32 "},
      {refusal<float>, "",
       "Solvane<float> requires float32 checkpoint, but checkpoint dtype is "},
      {refusal<double>, "float32",
       "Solvane<double> requires float64 checkpoint, but checkpoint dtype is float32"},
      {refusal<double>, "FLOAT64",
       "Solvane<double> requires float64 checkpoint, but checkpoint dtype is FLOAT64"},
      {refusal<double>, "",
       "Solvane<double> requires float64 checkpoint, but checkpoint dtype is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.message);
    EXPECT_EQ(c.refuse(c.dtype), c.message);
  }
}

TEST(Solvane, CentersOfTheOtherPrecisionGiveTheBadVariantText) {
  std::string bad_variant_text;
  try {
    // The wording of bad_variant_access is left to the standard library, so the test provokes the
    // same failure itself and takes the text from there.
    const ClusterCenters centers = Matrix<double>(1, 1);
    static_cast<void>(std::get<Matrix<float>>(centers));
  } catch (const std::bad_variant_access& e) {
    bad_variant_text = e.what();
  }
  ASSERT_FALSE(bad_variant_text.empty());

  // The dtype text still says the engine's own precision, so that check passes and the failure
  // comes from reading the centers as the wrong matrix type.
  SolvaneCheckpoint as_float = engine_checkpoint<float>(2, 3, abc_models(2));
  as_float.cluster_centers = testing::ladder_centers<double>(2, 3);
  const Result<Solvane<float>> float_result = Solvane<float>::from_checkpoint(std::move(as_float));
  // Must stop the test on success, because error() throws when the Result holds a value.
  ASSERT_FALSE(float_result.has_value());
  EXPECT_EQ(float_result.error(), bad_variant_text);

  SolvaneCheckpoint as_double = engine_checkpoint<double>(2, 3, abc_models(2));
  as_double.cluster_centers = testing::ladder_centers<float>(2, 3);
  const Result<Solvane<double>> double_result =
      Solvane<double>::from_checkpoint(std::move(as_double));
  ASSERT_FALSE(double_result.has_value());
  EXPECT_EQ(double_result.error(), bad_variant_text);
}

template <typename T>
class SolvaneTest : public ::testing::Test {};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SolvaneTest, Precisions);

TYPED_TEST(SolvaneTest, ReportsShapeAndChecksLengthEngineDimensionFirst) {
  using T = TypeParam;
  const Result<Solvane<T>> result =
      Solvane<T>::from_checkpoint(engine_checkpoint<T>(10, 384, abc_models(10)));
  ASSERT_TRUE(result.has_value());
  testing::expect_throw_message<std::runtime_error>([&] { result.error(); },
                                                    "Result contains value");

  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(10, 384, abc_models(10)));
  EXPECT_EQ(engine.n_clusters(), 10);
  EXPECT_EQ(engine.embedding_dim(), 384);
  EXPECT_STREQ(engine.dtype(), testing::dtype_of<T>());

  // One value longer than the engine's dimension, so the longest length tried below stays within
  // the buffer. With all values at 3 the nearest center is that of cluster 3.
  const std::vector<T> embedding = std::vector<T>(385, T(3));
  const struct {
    std::size_t length;
    const char* message;
  } cases[] = {{383, "dimension mismatch: 384 vs 383"},
               {385, "dimension mismatch: 384 vs 385"},
               {0, "dimension mismatch: 384 vs 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    testing::expect_throw_message<std::invalid_argument>(
        [&] { engine.route(embedding.data(), c.length, 0.5f, {}); }, c.message);
  }
  // The length argument decides, not the buffer: the same data passes once 384 is given.
  EXPECT_EQ(engine.route(embedding.data(), 384, 0.5f, {}).cluster_id, 3);
}

TYPED_TEST(SolvaneTest, BuildsUnvalidatedCheckpointsAndListsModelsInCheckpointOrder) {
  using T = TypeParam;
  // Declared cluster count, missing rates, a negative price, a repeated id:
  // none of it is the engine's to check.
  SolvaneCheckpoint checkpoint = engine_checkpoint<T>(
      3, 2,
      {make_model("z/last", {0.9f, 0.9f, 0.9f}, 1.0f, 1.0f), make_model("short", {0.1f}, -4, 0),
       make_model("a/first", {0.1f, 0.1f, 0.1f}, 1.0f, 1.0f),
       make_model("z/last", {0.5f, 0.5f, 0.5f}, 1.0f, 1.0f)});
  // The engine must still report 3 clusters below, the number of centers, and not this declared
  // count.
  checkpoint.clustering.n_clusters = 99;
  const Solvane<T> engine = build_engine<T>(std::move(checkpoint));

  const std::vector<std::string> expected = {"z/last", "short", "a/first", "z/last"};
  EXPECT_EQ(engine.get_supported_models(), expected);
  // Asked a second time to show that the first call does not change the list.
  EXPECT_EQ(engine.get_supported_models(), expected);
  EXPECT_EQ(engine.n_clusters(), 3);

  const std::vector<T> embedding = std::vector<T>(2, T(2));
  // Bias 0 leaves the error rates to decide in cluster 2: a/first at 0.1 comes ahead of both
  // z/last entries at 0.5 and 0.9. A repeated id is matched and listed once per model. The filter
  // also keeps out "short", which has no rate for this cluster.
  const RouteResult<T> routed = engine.route(embedding.data(), 2, 0.0f, {"a/first", "z/last"});
  EXPECT_EQ(routed.selected_model, "a/first");
  EXPECT_EQ(routed.alternatives, (std::vector<std::string>{"z/last", "z/last"}));
}

TYPED_TEST(SolvaneTest, FindsNoValidClusterForNanOrWithoutCenters) {
  using T = TypeParam;
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(3, 4, abc_models(3)));
  std::vector<T> embedding = std::vector<T>(4, T(1));
  // One NaN among four values is enough: it spreads to the distance from each center, and no
  // comparison with NaN can pick a nearest one.
  embedding[2] = std::numeric_limits<T>::quiet_NaN();
  testing::expect_throw_message<std::runtime_error>(
      [&] { engine.route(embedding.data(), 4, 0.5f, {}); }, "no valid cluster");

  // No centers is a valid engine that still knows its dimension, so the length check passes and
  // the failure comes from the search for a cluster.
  const Solvane<T> empty = build_engine<T>(engine_checkpoint<T>(0, 4, abc_models(3)));
  EXPECT_EQ(empty.n_clusters(), 0);
  EXPECT_EQ(empty.embedding_dim(), 4);
  const std::vector<T> zeros = std::vector<T>(4, T(0));
  testing::expect_throw_message<std::runtime_error>(
      [&] { empty.route(zeros.data(), 4, 0.5f, {}); }, "no valid cluster");
}

TYPED_TEST(SolvaneTest, SelectsTheBestModelAndListsTheRestInRankOrder) {
  using T = TypeParam;
  const std::vector<ModelFeatures> models = five_models(6);
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(6, 4, models));
  for (std::int32_t cluster = 0; cluster < 6; ++cluster) {
    for (const float cost_bias : {0.0f, 0.5f, 1.0f}) {
      SCOPED_TRACE(::testing::Message() << "cluster " << cluster << " bias " << cost_bias);
      // A quarter off center `cluster` in each of 4 values: distance 0.5 exactly.
      const std::vector<T> embedding = std::vector<T>(4, static_cast<T>(cluster) + T(0.25));
      const RouteResult<T> routed = engine.route(embedding.data(), 4, cost_bias, {});
      EXPECT_EQ(routed.cluster_id, cluster);
      // Exact equality holds in both precisions: four squares of 0.0625 add up to 0.25, whose root
      // is 0.5, with no rounding on the way.
      EXPECT_EQ(routed.cluster_distance, T(0.5));
      EXPECT_EQ(routed.alternatives.size(), 4u);
      EXPECT_EQ(ids_of(routed), ranked_ids(models, cluster, cost_bias, {}));
    }
  }

  const std::vector<T> embedding = std::vector<T>(4, T(2));
  // Filter ids that name no model are ignored as long as another one matches.
  const RouteResult<T> one = engine.route(embedding.data(), 4, 0.5f, {"m3", "nobody"});
  EXPECT_EQ(one.selected_model, "m3");
  EXPECT_TRUE(one.alternatives.empty());

  // A filter without a match is not an error: the model fields are empty, but the cluster and
  // distance are still filled in.
  const RouteResult<T> none = engine.route(embedding.data(), 4, 0.5f, {"nobody"});
  EXPECT_EQ(none.selected_model, "");
  EXPECT_TRUE(none.alternatives.empty());
  EXPECT_EQ(none.cluster_id, 2);
  EXPECT_EQ(none.cluster_distance, T(0));
}

TYPED_TEST(SolvaneTest, PassesScorerErrorsThrough) {
  using T = TypeParam;
  std::vector<ModelFeatures> models = five_models(4);
  models.push_back(make_model("short", {0.1f, 0.2f}, 1.0f, 1.0f));
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(4, 3, models));
  const std::vector<T> third = std::vector<T>(3, T(3));
  testing::expect_throw_message<std::invalid_argument>(
      [&] { engine.route(third.data(), 3, 0.5f, {}); },
      "cluster_id 3 is out of bounds for model 'short' which has 2 error rates");
  // The same embedding succeeds once the filter leaves "short" out, so rates are looked up just
  // for the models that pass the filter.
  EXPECT_EQ(engine.route(third.data(), 3, 0.5f, {"m0", "m1"}).cluster_id, 3);
  const std::vector<T> first = std::vector<T>(3, T(1));
  // Cluster 1 lies within the two rates of "short", so all six models are ranked: one selected and
  // five alternatives.
  EXPECT_EQ(engine.route(first.data(), 3, 0.5f, {}).alternatives.size(), 5u);
}

TYPED_TEST(SolvaneTest, BatchEqualsRowByRowRoutes) {
  using T = TypeParam;
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(6, 3, five_models(6)));
  // Five rows of three values, nearest to clusters 5, 0, 2, 4 and 1, so neighbouring rows differ
  // in cluster and a result stored in the wrong place shows.
  const std::vector<T> rows = {5, 5, 5, T(0.1), 0, T(-0.2), 2, 3, 2, T(4.4), 4, 4, 1, 1, 0};
  const std::vector<std::string> filter = {"m4", "m1", "m0"};
  const std::vector<RouteResult<T>> batch = engine.route_batch(rows.data(), 5, 3, 0.3f, filter);
  ASSERT_EQ(batch.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Row i starts at value i * 3, so row 3 is (4.4, 4, 4).
    expect_same_route(batch[i], engine.route(rows.data() + i * 3, 3, 0.3f, filter));
  }
}

TYPED_TEST(SolvaneTest, BatchStopsAtTheFirstFailingRow) {
  using T = TypeParam;
  std::vector<ModelFeatures> models = five_models(4);
  models.push_back(make_model("short", {0.1f, 0.2f}, 1.0f, 1.0f));
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(4, 2, models));
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // The last row fails too, with another error: only the first one counts.
  const std::vector<T> nan_row = {0, 0, nan, 1, 1, 1, 3, 3};
  testing::expect_throw_message<std::runtime_error>(
      [&] { engine.route_batch(nan_row.data(), 4, 2, 0.5f, {}); }, "no valid cluster");
  // The mirrored order: the row that reaches cluster 3 comes first and the NaN row last, so the
  // scorer's error must win.
  const std::vector<T> short_row = {0, 0, 3, 3, 1, 1, nan, nan};
  testing::expect_throw_message<std::invalid_argument>(
      [&] { engine.route_batch(short_row.data(), 4, 2, 0.5f, {}); },
      "cluster_id 3 is out of bounds for model 'short' which has 2 error rates");
}

TYPED_TEST(SolvaneTest, EmptyBatchChecksNothing) {
  using T = TypeParam;
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(3, 4, abc_models(3)));
  // Null data and a width of 7 against 4 are accepted because there is no row to read. A cost bias
  // that is not finite is still refused, as the next test shows.
  EXPECT_TRUE(engine.route_batch(nullptr, 0, 7, 0.5f, {}).empty());
  // Two rows of seven values: with rows present, the width is checked again.
  const std::vector<T> rows = std::vector<T>(14, T(1));
  testing::expect_throw_message<std::invalid_argument>(
      [&] { engine.route_batch(rows.data(), 2, 7, 0.5f, {}); }, "dimension mismatch: 4 vs 7");
}

TYPED_TEST(SolvaneTest, RefusesANonFiniteCostBiasBeforeAnyOtherCheck) {
  using T = TypeParam;
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(3, 4, abc_models(3)));
  // Each call would fail another check too (length, rows, alternatives, a
  // NaN embedding) or pass it (no rows): the bias is refused first.
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Eight values make two rows of four. The calls with a wrong shape cover at most six, so they
  // stay within the buffer.
  const std::vector<T> nan_rows = std::vector<T>(8, nan);
  using Call = std::function<void(float)>;
  // Each entry takes just the bias and fixes the other arguments. The Call type drops the return
  // values, which differ from entry to entry.
  const std::pair<const char*, Call> calls[] = {
      {"route, wrong length", [&](float bias) { engine.route(nan_rows.data(), 3, bias, {}); }},
      {"route, NaN embedding", [&](float bias) { engine.route(nan_rows.data(), 4, bias, {}); }},
      {"explain, wrong length", [&](float bias) { engine.explain(nan_rows.data(), 5, bias, {}); }},
      {"route_batch, wrong cols",
       [&](float bias) { engine.route_batch(nan_rows.data(), 2, 3, bias, {}); }},
      {"route_batch, no rows", [&](float bias) { engine.route_batch(nullptr, 0, 9, bias, {}); }},
      {"ranked, NaN rows",
       [&](float bias) { engine.route_batch_ranked(nan_rows.data(), 2, 4, bias, {}); }},
      {"ranked, no rows", [&](float bias) { engine.route_batch_ranked(nullptr, 0, 9, bias, {}); }},
      {"columns, negative alternatives",
       [&](float bias) { engine.route_batch_columns(nan_rows.data(), 2, 4, bias, {}, -1); }},
      {"columns, no rows",
       [&](float bias) { engine.route_batch_columns(nullptr, 0, 9, bias, {}, 2); }},
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A NaN with its sign bit set must also read "nan", although some formatting functions print
  // "-nan". For infinity the sign is kept.
  const std::pair<float, const char*> biases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "cost_bias must be a finite number, got nan"},
      {-std::numeric_limits<float>::quiet_NaN(), "cost_bias must be a finite number, got nan"},
      {inf, "cost_bias must be a finite number, got inf"},
      {-inf, "cost_bias must be a finite number, got -inf"}};
  for (const auto& [name, call] : calls) {
    for (const auto& [bias, message] : biases) {
      SCOPED_TRACE(::testing::Message() << name << ", bias " << bias);
      testing::expect_throw_message<std::invalid_argument>([&] { call(bias); }, message);
    }
  }

  // Finite values beyond [0, 1] extrapolate: at -1 a price counts in a
  // model's favour (A, the better of the two dear ones, wins), at the largest
  // float only the free B has a score below the maximum.
  const std::vector<T> first = std::vector<T>(4, T(0));
  EXPECT_EQ(engine.route(first.data(), 4, -1.0f, {}).selected_model, "A");
  EXPECT_EQ(engine.route(first.data(), 4, std::numeric_limits<float>::max(), {}).selected_model,
            "B");
  // explain reports the weight derived from the bias, so 2 shows that a value above 1 is not
  // clamped.
  EXPECT_EQ(engine.explain(first.data(), 4, 2.0f, {}).cost_weight, 2.0f);
}

TYPED_TEST(SolvaneTest, RoutesDeterministicallyWithNanErrorRates) {
  using T = TypeParam;
  std::vector<ModelFeatures> models = five_models(2);
  for (std::size_t i = 0; i < 40; ++i) {
    // Even i gets NaN and odd i a rate from 0.01 to 0.39. Comparing NaN with < is false both ways,
    // which breaks the strict ordering that std::sort requires, so the ranking needs a defined
    // place for such models.
    const float rate =
        i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.01f * static_cast<float>(i);
    const auto price = static_cast<float>(i % 5);
    models.push_back(make_model(testing::numbered_id("n", i), {rate, rate}, price, 1.0f));
  }
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(2, 2, models));
  const std::vector<T> embedding = std::vector<T>(2, T(1));
  const RouteResult<T> routed = engine.route(embedding.data(), 2, 0.5f, {});
  // A separately built scorer must give the same order, which rules out one that depends on the
  // engine's state. The next line repeats the route on the same engine.
  EXPECT_EQ(ids_of(routed), ranked_ids(models, 1, 0.5f, {}));
  expect_same_route(engine.route(embedding.data(), 2, 0.5f, {}), routed);
}

TYPED_TEST(SolvaneTest, KeepsNoReferenceToTheCallersCheckpoint) {
  using T = TypeParam;
  SolvaneCheckpoint checkpoint = engine_checkpoint<T>(3, 2, five_models(3));
  // Passed without std::move, so the caller keeps a full checkpoint that can be changed below.
  Solvane<T> engine = build_engine<T>(checkpoint);
  // 1.5 lies halfway between centers 1 and 2, so the choice between equally near clusters must
  // also survive the move.
  const std::vector<T> embedding = std::vector<T>(2, T(1.5));
  const RouteResult<T> before = engine.route(embedding.data(), 2, 0.5f, {});

  // Change everything the engine read, then move the engine elsewhere.
  checkpoint.cluster_centers = testing::ladder_centers<T>(7, 2);
  // Error rates and model count are changed separately, so an engine that still looked at the
  // caller's models would change its ranking or its list.
  checkpoint.models.front().error_rates.assign(3, 0.99f);
  checkpoint.models.resize(1);
  checkpoint.embedding.dtype = "other";
  // From here on only the moved engine is used; the source is left in a moved-from state.
  const Solvane<T> moved = std::move(engine);
  expect_same_route(moved.route(embedding.data(), 2, 0.5f, {}), before);
  EXPECT_EQ(moved.n_clusters(), 3);
  // Five models remain although the caller's checkpoint now holds one, and three clusters although
  // it now holds seven centers.
  EXPECT_EQ(moved.get_supported_models().size(), 5u);
}

}  // namespace
}  // namespace solvane
