/*
 * Compares the two columnar batch forms, route_batch_columns and route_batch_ranked, with
 * route_batch on the same rows, in float and double. Both forms name models by position in
 * get_supported_models, so position_of converts route_batch's ids before the comparison. The
 * alternatives of route_batch_columns form one flat table whose width is the number asked for,
 * capped at the model count minus one. The remaining tests cover errors, empty input, that cap and
 * a table size that overflows.
 */
#include "engine/route_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/ranked_batch.h"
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
class RouteColumnsTest : public ::testing::Test {};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RouteColumnsTest, Precisions);

// Position of `id` among the engine's models, or -1 for the empty id.
std::int32_t position_of(const std::vector<std::string>& ids, const std::string& id) {
  // An id that is not in the list also gives -1, the value the columns use for "no model", so a
  // filter without matches needs no special case in the columns test.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// Four clusters whose rates reorder the models; the rows reach the first three.
template <typename T>
Solvane<T> reordering_engine() {
  // Cluster 0 gives A the lower rate of the two (0.1 against 0.4) and cluster 1 gives it to B (0.5
  // against 0.1), so a ranking taken from the wrong cluster shows up as a wrong order.
  std::vector<ModelFeatures> models = abc_models(4);
  models[0].error_rates = {0.1f, 0.5f, 0.3f, 0.3f};
  models[1].error_rates = {0.4f, 0.1f, 0.2f, 0.2f};
  return build_engine<T>(engine_checkpoint<T>(4, 2, models));
}

// 150 rows of two values: three chunks, every reached cluster many times.
template <typename T>
std::vector<T> rows_in_three_clusters() {
  std::vector<T> rows;
  // The small term varies with i % 7 and the cluster pattern with i % 3, so rows of one cluster
  // differ in distance: row 1 is (1.01, 2) and row 4 is (1.04, 2).
  for (std::size_t i = 0; i < 150; ++i) {
    rows.push_back(static_cast<T>(i % 3) + T(0.01) * static_cast<T>(i % 7));
    rows.push_back(static_cast<T>((i * 5) % 3));
  }
  return rows;
}

// The tests below refer to the last entry by index, so the filter that matches no model must stay
// at position 2.
const std::vector<std::vector<std::string>> kFilters = {{}, {"C", "A"}, {"nobody"}};

TYPED_TEST(RouteColumnsTest, EqualsRouteBatchWithAlternativesPaddedOrCut) {
  using T = TypeParam;
  const Solvane<T> engine = reordering_engine<T>();
  const std::vector<std::string> ids = engine.get_supported_models();
  const std::vector<T> rows = rows_in_three_clusters<T>();
  for (const std::vector<std::string>& filter : kFilters) {
    const std::vector<RouteResult<T>> batch = engine.route_batch(rows.data(), 150, 2, 0.4f, filter);
    // Three models have at most two alternatives: wider asks are capped there.
    for (const auto& [asked, width] : {std::pair{0, 0}, {1, 1}, {2, 2}, {4, 2}}) {
      SCOPED_TRACE(asked);
      // The width follows from the engine's models, not from the filter: {"C", "A"} leaves one
      // alternative per row, yet asking for two still gives two columns, the second holding -1.
      const RouteColumns<T> columns =
          engine.route_batch_columns(rows.data(), 150, 2, 0.4f, filter, asked);
      ASSERT_EQ(columns.n_alternatives, static_cast<std::size_t>(width));
      // Checked before the loop because the table is indexed by row times width: with width 2, row
      // 3 starts at index 6. With width 0 the table is empty and the inner loop does not run.
      ASSERT_EQ(columns.alternatives.size(), 150u * static_cast<std::size_t>(width));
      for (std::size_t i = 0; i < 150; ++i) {
        EXPECT_EQ(columns.model_index[i], position_of(ids, batch[i].selected_model));
        EXPECT_EQ(columns.cluster_id[i], batch[i].cluster_id);
        EXPECT_EQ(columns.cluster_distance[i], batch[i].cluster_distance);
        for (std::size_t j = 0; j < static_cast<std::size_t>(width); ++j) {
          // Columns past the row's last alternative must hold -1. Alternatives beyond the asked
          // width are cut and so not compared.
          const std::int32_t expected = j < batch[i].alternatives.size()
                                            ? position_of(ids, batch[i].alternatives[j])
                                            : -1;
          EXPECT_EQ(columns.alternatives[i * static_cast<std::size_t>(width) + j], expected);
        }
      }
    }
  }
}

TYPED_TEST(RouteColumnsTest, RankedBatchNamesEachRowsClusterAndRanksEachClusterOnce) {
  using T = TypeParam;
  const Solvane<T> engine = reordering_engine<T>();
  const std::vector<std::string> ids = engine.get_supported_models();
  const std::vector<T> rows = rows_in_three_clusters<T>();
  for (const std::vector<std::string>& filter : kFilters) {
    SCOPED_TRACE(filter.size());
    const std::vector<RouteResult<T>> expected =
        engine.route_batch(rows.data(), 150, 2, 0.4f, filter);
    const RankedBatch<T> batch = engine.route_batch_ranked(rows.data(), 150, 2, 0.4f, filter);
    ASSERT_EQ(batch.cluster_id.size(), 150u);
    ASSERT_EQ(batch.cluster_distance.size(), 150u);
    ASSERT_EQ(batch.rankings.size(), 4u);
    // Must hold before the pointer is dereferenced on the next line.
    ASSERT_NE(batch.model_ids, nullptr);
    EXPECT_EQ(*batch.model_ids, ids);
    // The engine's one table, not a copy per batch.
    EXPECT_EQ(batch.model_ids, engine.model_ids());
    // No row reaches cluster 3, so it is never ranked.
    EXPECT_TRUE(batch.rankings[3].empty());
    for (std::size_t i = 0; i < 150; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(batch.cluster_id[i], expected[i].cluster_id);
      EXPECT_EQ(testing::bits(batch.cluster_distance[i]),
                testing::bits(expected[i].cluster_distance));
      std::vector<std::int32_t> want;
      // With no matching model the selected id is empty and position_of would add -1, while the
      // ranking is an empty list.
      if (filter != kFilters[2]) want.push_back(position_of(ids, expected[i].selected_model));
      for (const std::string& id : expected[i].alternatives) want.push_back(position_of(ids, id));
      EXPECT_EQ(batch.rankings[static_cast<std::size_t>(batch.cluster_id[i])], want);
    }
  }
}

TYPED_TEST(RouteColumnsTest, ChecksAndErrorsMatchRouteBatch) {
  using T = TypeParam;
  std::vector<ModelFeatures> models = abc_models(4);
  // This model has no rate for cluster 3, so a row that lands there throws when the models are
  // ranked without a filter.
  models.push_back(make_model("short", {0.1f, 0.2f}, 1.0f, 1.0f));
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(4, 2, models));
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Both columnar forms, each failing as route_batch fails: at the first
  // failing row, whatever later rows would raise.
  using Batch = std::function<void(const T*, std::size_t rows, std::size_t cols)>;
  // The lambdas hold the engine by reference and drop the result; just the exception matters here.
  const std::pair<const char*, Batch> batches[] = {
      {"columns",
       [&](const T* data, std::size_t rows, std::size_t cols) {
         engine.route_batch_columns(data, rows, cols, 0.5f, {}, 1);
       }},
      {"ranked", [&](const T* data, std::size_t rows,
                     std::size_t cols) { engine.route_batch_ranked(data, rows, cols, 0.5f, {}); }},
  };
  const std::vector<T> nan_first = {0, 0, nan, 1, 3, 3};
  // The same kinds of failure in the opposite order: row 1 reaches cluster 3 before row 2 brings
  // the NaN.
  const std::vector<T> short_first = {0, 0, 3, 3, nan, 1};
  for (const auto& [name, batch] : batches) {
    SCOPED_TRACE(name);
    testing::expect_throw_message<std::runtime_error>([&] { batch(nan_first.data(), 3, 2); },
                                                      "no valid cluster");
    testing::expect_throw_message<std::invalid_argument>(
        [&] { batch(short_first.data(), 3, 2); },
        "cluster_id 3 is out of bounds for model 'short' which has 2 error rates");
    testing::expect_throw_message<std::invalid_argument>([&] { batch(nan_first.data(), 2, 3); },
                                                         "dimension mismatch: 2 vs 3");
  }
  // Zero rows do not excuse a negative count: this check comes before the early return for an
  // empty batch.
  testing::expect_throw_message<std::invalid_argument>(
      [&] { engine.route_batch_columns(nan_first.data(), 0, 2, 0.5f, {}, -1); },
      "alternatives must be non-negative, got -1");
  // No rows: nothing but the arguments is checked.
  const RouteColumns<T> none = engine.route_batch_columns(nullptr, 0, 9, 0.5f, {}, 3);
  EXPECT_TRUE(none.model_index.empty() && none.alternatives.empty());
  // Four models allow three alternatives, so the width is reported even though the table has no
  // rows.
  EXPECT_EQ(none.n_alternatives, 3u);
  // Without rows the ranked form leaves model_ids null, so callers must check it before
  // dereferencing.
  const RankedBatch<T> no_rows = engine.route_batch_ranked(nullptr, 0, 9, 0.5f, {});
  EXPECT_TRUE(no_rows.model_ids == nullptr && no_rows.cluster_id.empty() &&
              no_rows.rankings.empty());
}

TYPED_TEST(RouteColumnsTest, CapsAlternativesAtTheModelCountMinusOne) {
  using T = TypeParam;
  const std::vector<T> rows = {0, 0, 1, 1};
  // The width is the smaller of the number asked for and the model count minus one, and 0 for an
  // engine without models, where a plain unsigned subtraction would wrap around.
  const struct {
    std::size_t n_models;
    std::int32_t asked;
    std::size_t width;
  } cases[] = {
      {0, 5, 0}, {1, 5, 0}, {3, 2, 2}, {3, 3, 2}, {3, std::numeric_limits<std::int32_t>::max(), 2},
      {5, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n_models << " models, " << c.asked << " asked");
    std::vector<ModelFeatures> models = abc_models(2);
    // abc_models supplies at most three models; the loop below adds the rest, so five models end
    // with x3 and x4.
    models.resize(std::min<std::size_t>(c.n_models, 3));
    while (models.size() < c.n_models) {
      models.push_back(make_model(testing::numbered_id("x", models.size()), {0.5f, 0.5f}, 1, 1));
    }
    const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(2, 2, models));
    // Two rows with the widest ask would be 16 GiB of padding without the cap.
    const RouteColumns<T> columns =
        engine.route_batch_columns(rows.data(), 2, 2, 0.5f, {}, c.asked);
    EXPECT_EQ(columns.n_alternatives, c.width);
    EXPECT_EQ(columns.alternatives.size(), 2 * c.width);
    // Every kept column holds a model: the cap removes padding only.
    if (c.width > 0) {
      // The last element belongs to the last row's last column. The width test guards it, because
      // back() on an empty vector is undefined.
      EXPECT_NE(columns.alternatives.back(), -1);
    }
  }
}

TYPED_TEST(RouteColumnsTest, RefusesATableBeyondTheAddressSpaceBeforeReadingARow) {
  using T = TypeParam;
  // Together with D there are four models, so the ask of 1000 is cut to three before the table
  // size is computed.
  std::vector<ModelFeatures> models = abc_models(1);
  models.push_back(make_model("D", {0.5f}, 1, 1));
  const Solvane<T> engine = build_engine<T>(engine_checkpoint<T>(1, 1, models));
  // Three alternatives a row: one row more than a third of the address space
  // overflows. The data is never read, so no such buffer is needed.
  const std::size_t rows = std::numeric_limits<std::size_t>::max() / 3 + 1;
  const T one = 1;
  testing::expect_throw_message<std::overflow_error>(
      [&] { engine.route_batch_columns(&one, rows, 1, 0.5f, {}, 1000); },
      "alternatives table size exceeds the address space");
}

}  // namespace
}  // namespace solvane
