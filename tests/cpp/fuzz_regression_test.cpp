// The inputs the fuzz targets found, minimised, and the seed corpora, replayed
// through the same checks the fuzzers apply, so every build keeps them fixed.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "checkpoint_builders.h"
#include "fuzz/checks.h"
#include "test_util.h"

namespace solvane {
namespace {

using namespace std::string_literals;
using nlohmann::json;

using Check = void (*)(std::string_view);

// Turns a Violation into a recorded failure instead of letting it escape, so the caller's loop
// goes on to the remaining inputs. An exception of another type is not caught here and ends the
// whole test.
void expect_passes(Check check, std::string_view input) {
  try {
    check(input);
  } catch (const fuzz::Violation& violation) {
    ADD_FAILURE() << violation.what;
  }
}

TEST(FuzzRegression, EverySeedPassesTheChecksOfItsTarget) {
  const struct {
    const char* folder;
    Check check;
  } targets[] = {{"json_reader", fuzz::check_json_reader},
                 {"msgpack_reader", fuzz::check_msgpack_reader},
                 {"round_trip", fuzz::check_round_trip},
                 {"prefilter", fuzz::check_prefilter}};
  for (const auto& target : targets) {
    const std::filesystem::path folder =
        std::filesystem::path(SOLVANE_FUZZ_CORPUS_DIR) / target.folder;
    // A folder without seeds would pass with no check run, so the count must end above zero. A
    // folder that does not exist throws from directory_iterator instead.
    int n_seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      SCOPED_TRACE(entry.path().string());
      expect_passes(target.check, testing::read_bytes(entry.path().string()));
      ++n_seeds;
    }
    EXPECT_GT(n_seeds, 0) << folder;
  }
}

struct Reproducer {
  const char* name;
  Check check;
  // A std::string rather than a C string because an input may hold NUL bytes; the s suffix on the
  // literals keeps them, where a plain "\x00" would read as empty.
  std::string input;
};

TEST(FuzzRegression, FoundInputsPassTheChecks) {
  const Reproducer reproducers[] = {
      {"JSON n_clusters beyond int32 as a float (undefined cast)", fuzz::check_json_reader,
       R"({"embedding":{"model":""},"clustering":{"n_clusters":3333333333.5}})"},
      {"MessagePack array32 of 3.5e9 entries (out of memory)", fuzz::check_msgpack_reader,
       "\xdd\xcf\xcf\xcf\xcf"s},
      // A false alarm of the checks: the only model's id is empty, and so is
      // the selected model's.
      {"JSON whose only model id is empty", fuzz::check_round_trip,
       "\x00"s + R"({"embedding":{"model":"e"},"clustering":{"n_clusters":3},"routing":{},)"
                 R"("models":[{"model_id":"","cost_per_1m_input_tokens":0,)"
                 R"("cost_per_1m_output_tokens":0,"error_rates":[0,0,0]}],)"
                 R"("cluster_centers":[[-0,0,0],[0,0,0],[2,1,0]]})"},
  };
  for (const Reproducer& r : reproducers) {
    SCOPED_TRACE(r.name);
    expect_passes(r.check, r.input);
  }
}

// What the fuzzer's first JSON finding now reads as: the float is truncated
// and keeps its low 32 bits, as an out-of-range integer does.
TEST(FuzzRegression, JsonFloatsBeyondInt32KeepTheLowBitsOfTheirTruncation) {
  // The expected value is the truncated number modulo 2^32, read as signed: 3333333333.5 becomes
  // 3333333333, less 4294967296 is -961633963. Truncation goes toward zero, so -2.5 gives -2, and
  // 1e300 is a multiple of 2^32, so its low bits are 0.
  const struct {
    double value;
    std::int32_t expected;
  } cases[] = {{3333333333.5, -961633963},
               {1e10, 1410065408},
               {-1e10, -1410065408},
               {2147483648.0, std::numeric_limits<std::int32_t>::min()},
               {4294967296.75, 0},
               {-2.5, -2},
               {1e300, 0}};
  const json example = json::parse(testing::example_checkpoint().to_json_string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh copy for each case. The value is set in a clustering field, an optional metric and a
    // list element, and the 7 beside it must come through untouched.
    json doc = example;
    doc["clustering"]["random_state"] = c.value;
    doc["metrics"]["n_samples"] = c.value;
    doc["metrics"]["cluster_sizes"] = {c.value, 7};
    const SolvaneCheckpoint checkpoint = SolvaneCheckpoint::from_json_string(doc.dump());
    EXPECT_EQ(checkpoint.clustering.random_state, c.expected);
    EXPECT_EQ(checkpoint.metrics.n_samples, c.expected);
    EXPECT_EQ(checkpoint.metrics.cluster_sizes, (std::vector<std::int32_t>{c.expected, 7}));
  }
  // n_clusters is tested apart because validation applies to it: the wrapped value is negative, so
  // the document is refused, and the message shows the number after wrapping, not the one in the
  // text.
  testing::expect_throw_message<std::invalid_argument>(
      [] {
        SolvaneCheckpoint::from_json_string(
            R"({"embedding":{"model":""},"clustering":{"n_clusters":3333333333.5},
                "routing":{},"models":[],"cluster_centers":[[1]]})");
      },
      "n_clusters must be positive, got -961633963");
}

}  // namespace
}  // namespace solvane
