/*
 * Checks which checkpoints validate() rejects, with what exact text, and which rule is reported
 * when several are broken. The failure tests are tables: each row takes a newly built valid
 * checkpoint, damages it through a small edit, and expects std::invalid_argument with the whole
 * message matching. One table breaks rules in combination, which pins the order of the checks as
 * well as their wording. The last test works the other way, passing values at the edge of the
 * ranges and odd values in fields that no rule covers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "checkpoint/checkpoint.h"
#include "checkpoint_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

// NaN makes every ordered comparison false, so the direction in which a check is written decides
// its fate: as an error rate it must be rejected, as a price it must pass.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row of a table. Storing `edit` as a std::function gives the generic lambdas in the tables a
// concrete signature, so their `auto&` becomes SolvaneCheckpoint&.
struct RuleCase {
  const char* name;
  std::function<void(SolvaneCheckpoint&)> edit;
  const char* message;
};

// `build` is a plain function pointer, so a test can pass a named builder or a lambda, provided
// the lambda captures nothing. It is called again for each row, which keeps one row's damage from
// reaching the next.
void expect_rule_failures(SolvaneCheckpoint (*build)(), const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    // Adds the row's name to any failure below, since all rows fail at the same source line.
    SCOPED_TRACE(c.name);
    SolvaneCheckpoint checkpoint = build();
    c.edit(checkpoint);
    testing::expect_throw_message<std::invalid_argument>([&] { checkpoint.validate(); }, c.message);
  }
}

// Apart from the edit, each row relies on the built checkpoint being valid with two clusters and
// float32 centers. Setting n_clusters to 3, for example, leaves the two rows of centers alone and
// gives "rows (2) does not match n_clusters (3)". Floats must print in short form: -0.1f as -0.1,
// not as the longer digits of its nearest double.
TEST(Validate, ReportsEachRuleWithItsValues) {
  expect_rule_failures(
      testing::example_checkpoint,
      {
          {"n_clusters zero", [](auto& c) { c.clustering.n_clusters = 0; },
           "n_clusters must be positive, got 0"},
          {"n_clusters negative", [](auto& c) { c.clustering.n_clusters = -3; },
           "n_clusters must be positive, got -3"},
          {"dtype float16", [](auto& c) { c.embedding.dtype = "float16"; },
           "dtype must be 'float32' or 'float64', got 'float16'"},
          {"dtype empty", [](auto& c) { c.embedding.dtype = ""; },
           "dtype must be 'float32' or 'float64', got ''"},
          {"dtype in capitals", [](auto& c) { c.embedding.dtype = "FLOAT32"; },
           "dtype must be 'float32' or 'float64', got 'FLOAT32'"},
          {"dtype with a blank", [](auto& c) { c.embedding.dtype = "float32 "; },
           "dtype must be 'float32' or 'float64', got 'float32 '"},
          {"double centers, float32 dtype",
           [](auto& c) { c.cluster_centers = Matrix<double>(2, 2); },
           "Cluster centers are float64 but dtype is not 'float64'"},
          {"float centers, float64 dtype", [](auto& c) { c.embedding.dtype = "float64"; },
           "Cluster centers are float32 but dtype is not 'float32'"},
          {"row count", [](auto& c) { c.clustering.n_clusters = 3; },
           "Cluster centers rows (2) does not match n_clusters (3)"},
          {"no columns", [](auto& c) { c.cluster_centers = Matrix<float>(2, 0); },
           "feature_dim must be positive, got 0"},
          {"no models", [](auto& c) { c.models.clear(); }, "models array cannot be empty"},
          {"rate above one", [](auto& c) { c.models[0].error_rates[1] = 1.5f; },
           "Model 0 error_rate[1] (1.5) must be in range [0.0, 1.0]"},
          {"rate below zero", [](auto& c) { c.models[1].error_rates[0] = -0.1f; },
           "Model 1 error_rate[0] (-0.1) must be in range [0.0, 1.0]"},
          {"rate NaN", [](auto& c) { c.models[0].error_rates[0] = kNaN; },
           "Model 0 error_rate[0] (nan) must be in range [0.0, 1.0]"},
          {"input price", [](auto& c) { c.models[0].cost_per_1m_input_tokens = -1.0f; },
           "Model 0 cost_per_1m_input_tokens (-1) must be non-negative"},
          {"output price", [](auto& c) { c.models[1].cost_per_1m_output_tokens = -1e20f; },
           "Model 1 cost_per_1m_output_tokens (-1e+20) must be non-negative"},
      });
}

TEST(Validate, ErrorRateCountIsCheckedPerModel) {
  // Four clusters and three models: the model at position 2 is short by one.
  expect_rule_failures([] { return testing::shaped_checkpoint(4, 3, 3); },
                       {
                           {"short list", [](auto& c) { c.models[2].error_rates.pop_back(); },
                            "Model 2 error_rates size (3) does not match n_clusters (4)"},
                           {"long list", [](auto& c) { c.models[0].error_rates.push_back(0.5f); },
                            "Model 0 error_rates size (5) does not match n_clusters (4)"},
                       });
}

// Each row breaks at least two rules and expects only the earliest one's message, so reordering
// the checks in validate() fails here even if every rule still works alone.
TEST(Validate, FirstFailingRuleWins) {
  expect_rule_failures(testing::example_checkpoint,
                       {
                           {"n_clusters before everything",
                            [](auto& c) {
                              c.clustering.n_clusters = 0;
                              c.embedding.dtype = "bad";
                              c.cluster_centers = Matrix<double>(5, 0);
                              c.models.clear();
                            },
                            "n_clusters must be positive, got 0"},
                           {"dtype before the matrix",
                            [](auto& c) {
                              c.embedding.dtype = "float16";
                              c.cluster_centers = Matrix<double>(7, 0);
                            },
                            "dtype must be 'float32' or 'float64', got 'float16'"},
                           {"rows before columns and models",
                            [](auto& c) {
                              // The centers stay float32 to match the dtype; otherwise the type
                              // mismatch could be reported before the row count, 7 against 8, is
                              // compared.
                              c.clustering.n_clusters = 8;
                              c.cluster_centers = Matrix<float>(7, 0);
                              c.models.clear();
                            },
                            "Cluster centers rows (7) does not match n_clusters (8)"},
                           {"a consistent matrix before no models",
                            [](auto& c) {
                              // Two rows still match n_clusters, so the row check passes and the
                              // zero columns are what gets reported.
                              c.cluster_centers = Matrix<float>(2, 0);
                              c.models.clear();
                            },
                            "feature_dim must be positive, got 0"},
                           {"model 0 completely before model 1",
                            [](auto& c) {
                              // A price is checked after the rates of its model, yet model 0's
                              // price must win over model 1's short rate list. This fails if
                              // validate() checks one rule across all models before going on to
                              // the next.
                              c.models[0].cost_per_1m_output_tokens = -2.0f;
                              c.models[1].error_rates.pop_back();
                            },
                            "Model 0 cost_per_1m_output_tokens (-2) must be non-negative"},
                           {"rates before prices of the same model",
                            [](auto& c) {
                              // The price is spoiled first but the rate is reported: the order
                              // comes from validate(), not from the edits.
                              c.models[0].cost_per_1m_input_tokens = -1.0f;
                              c.models[0].error_rates[1] = 2.0f;
                            },
                            "Model 0 error_rate[1] (2) must be in range [0.0, 1.0]"},
                           {"input price before output price",
                            [](auto& c) {
                              c.models[0].cost_per_1m_output_tokens = -2.0f;
                              c.models[0].cost_per_1m_input_tokens = -0.5f;
                            },
                            "Model 0 cost_per_1m_input_tokens (-0.5) must be non-negative"},
                       });
}

TEST(Validate, BoundariesPass) {
  SolvaneCheckpoint checkpoint = testing::example_checkpoint();
  checkpoint.models[0].error_rates = {0.0f, 1.0f};
  // Negative zero compares equal to zero, so it is not below the range; a test of the sign bit
  // would wrongly reject it.
  checkpoint.models[1].error_rates = {-0.0f, 1.0f};
  checkpoint.models[0].cost_per_1m_input_tokens = 0.0f;
  checkpoint.models[0].cost_per_1m_output_tokens = -0.0f;
  // A NaN price passes because `NaN < 0` is false. Rewriting such a check as `!(price >= 0)` would
  // reject it and fail this test.
  checkpoint.models[1].cost_per_1m_input_tokens = kNaN;
  // Fields outside the rules are not examined.
  checkpoint.models[1].model_id = checkpoint.models[0].model_id;
  checkpoint.models[0].model_id = "";
  checkpoint.routing = {2.0f, -1.0f};
  checkpoint.metrics = {};
  checkpoint.version = "";
  EXPECT_NO_THROW(checkpoint.validate());

  SolvaneCheckpoint wide = testing::example_checkpoint64();
  EXPECT_NO_THROW(wide.validate());
}

}  // namespace
}  // namespace solvane
