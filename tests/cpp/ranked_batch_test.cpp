/*
 * Routes the same rows through route_batch_ranked and route_batch, in float and double, and
 * requires equal answers. The ranked form gives a cluster and a distance per row plus one list of
 * model positions per cluster, so a row's models are looked up through its cluster id. ids_of
 * turns those positions back into ids for the comparison. A second test compares errors and empty
 * input.
 */
#include "engine/ranked_batch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/solvane.h"
#include "engine_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::abc_models;
using testing::build_engine;
using testing::engine_checkpoint;
using testing::make_model;

template <typename T>
class RankedBatchTest : public ::testing::Test {};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RankedBatchTest, Precisions);

// The ids a row's ranking names, as route_batch lists them: selected first.
std::vector<std::string> ids_of(const std::vector<std::string>& supported,
                                const std::vector<std::int32_t>& ranking) {
  std::vector<std::string> ids;
  for (const std::int32_t position : ranking) {
    ids.push_back(supported[static_cast<std::size_t>(position)]);
  }
  return ids;
}

TYPED_TEST(RankedBatchTest, AnswersEveryRowAsRouteBatchWithOneRankingPerCluster) {
  using T = TypeParam;
  // Rates that reorder the models per cluster; four clusters of which rows
  // reach three, over 150 rows (three chunks).
  std::vector<ModelFeatures> models = abc_models(4);
  models[0].error_rates = {0.1f, 0.5f, 0.3f, 0.3f};
  models[1].error_rates = {0.4f, 0.1f, 0.2f, 0.2f};
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(4, 2, models));
  const std::vector<std::string> supported = engine.get_supported_models();
  std::vector<T> rows;
  // Row i is (i % 3 + 0.01 * (i % 7), 5i % 3), so rows 0, 1 and 2 are (0, 0), (1.01, 2) and (2.02,
  // 1).
  for (std::size_t i = 0; i < 150; ++i) {
    rows.push_back(static_cast<T>(i % 3) + T(0.01) * static_cast<T>(i % 7));
    rows.push_back(static_cast<T>((i * 5) % 3));
  }
  // No filter, one that drops B and names the others out of engine order, and one that matches no
  // model. Their sizes 0, 2 and 1 tell them apart in the trace.
  const std::vector<std::vector<std::string>> filters = {{}, {"C", "A"}, {"nobody"}};
  for (const std::vector<std::string>& filter : filters) {
    SCOPED_TRACE(filter.size());
    const std::vector<RouteResult<T>> expected =
        engine.route_batch(rows.data(), 150, 2, 0.4f, filter);
    const RankedBatch<T> batch = engine.route_batch_ranked(rows.data(), 150, 2, 0.4f, filter);
    // Wrong sizes must end the test here, since the code below indexes these vectors unchecked.
    ASSERT_EQ(batch.cluster_id.size(), 150u);
    ASSERT_EQ(batch.cluster_distance.size(), 150u);
    ASSERT_EQ(batch.rankings.size(), 4u);
    // Cluster 3 is never reached, so it is never ranked.
    EXPECT_TRUE(batch.rankings[3].empty());
    for (std::size_t i = 0; i < 150; ++i) {
      SCOPED_TRACE(i);
      const RouteResult<T>& want = expected[i];
      EXPECT_EQ(batch.cluster_id[i], want.cluster_id);
      EXPECT_EQ(testing::bits(batch.cluster_distance[i]), testing::bits(want.cluster_distance));
      std::vector<std::string> want_ids = want.alternatives;
      // With no model left the ranking is empty, so the empty selected id must stay out: a list
      // holding "" does not equal an empty list.
      if (!filter.empty() && filter.front() == "nobody") {
        EXPECT_TRUE(want.selected_model.empty());
      } else {
        want_ids.insert(want_ids.begin(), want.selected_model);
      }
      EXPECT_EQ(ids_of(supported, batch.rankings[static_cast<std::size_t>(batch.cluster_id[i])]),
                want_ids);
    }
  }
}

TYPED_TEST(RankedBatchTest, ChecksAndErrorsMatchRouteBatch) {
  using T = TypeParam;
  std::vector<ModelFeatures> models = abc_models(4);
  // Two rates cover clusters 0 and 1 only, so ranking this model in cluster 3 throws.
  models.push_back(make_model("short", {0.1f, 0.2f}, 1.0f, 1.0f));
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(4, 2, models));
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // The first failing row decides, whatever later rows would raise.
  const std::vector<T> nan_first = {0, 0, nan, 1, 3, 3};
  testing::expect_throw_message<std::runtime_error>(
      [&] { engine.route_batch_ranked(nan_first.data(), 3, 2, 0.5f, {}); }, "no valid cluster");
  const std::vector<T> short_first = {0, 0, 3, 3, nan, 1};
  testing::expect_throw_message<std::invalid_argument>(
      [&] { engine.route_batch_ranked(short_first.data(), 3, 2, 0.5f, {}); },
      "cluster_id 3 is out of bounds for model 'short' which has 2 error rates");
  // Read as rows of three, the first row would hold the NaN, so this message shows that the width
  // is checked before a row is routed.
  testing::expect_throw_message<std::invalid_argument>(
      [&] { engine.route_batch_ranked(nan_first.data(), 2, 3, 0.5f, {}); },
      "dimension mismatch: 2 vs 3");
  // Null data and a width of 9 against 2 pass because there are no rows. rankings is then empty
  // too, not four empty lists.
  const RankedBatch<T> none = engine.route_batch_ranked(nullptr, 0, 9, 0.5f, {});
  EXPECT_TRUE(none.cluster_id.empty() && none.cluster_distance.empty() && none.rankings.empty());
}

}  // namespace
}  // namespace solvane
