/*
 * Pins the JSON form of a checkpoint: the exact text written, how values convert when read, and
 * the exception type and message of each refusal. Tests of content take one of two fixed texts,
 * change the parsed document through edited() and pass the dumped result to read(), so a case
 * departs from a loadable document by its own edit; tests of syntax build the raw text themselves.
 * kExampleText and example_checkpoint() describe the same checkpoint and have to change together.
 * Malformed JSON and wrongly typed values surface as nlohmann exceptions, while bad shapes and
 * out-of-range values surface as std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "checkpoint/checkpoint.h"
#include "checkpoint_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

using nlohmann::json;
using testing::example_checkpoint;
using testing::expect_same_checkpoint;
using testing::expect_throw_message;
using testing::expect_throw_prefix;

// What the writer produces for example_checkpoint(), byte for byte.
constexpr std::string_view kExampleText = R"json({
  "cluster_centers": [
    [
      0.5,
      -0.25
    ],
    [
      0.0,
      0.75
    ]
  ],
  "clustering": {
    "algorithm": "lloyd",
    "max_iter": 300,
    "n_clusters": 2,
    "n_init": 10,
    "normalization": "l2",
    "random_state": 42
  },
  "embedding": {
    "dtype": "float32",
    "model": "example/embedder",
    "trust_remote_code": false
  },
  "metrics": {
    "n_samples": 1000,
    "silhouette_score": 0.25
  },
  "models": [
    {
      "cost_per_1m_input_tokens": 10.0,
      "cost_per_1m_output_tokens": 30.0,
      "error_rates": [
        0.125,
        0.25
      ],
      "model_id": "openai/gpt-4"
    },
    {
      "cost_per_1m_input_tokens": 0.5,
      "cost_per_1m_output_tokens": 1.5,
      "error_rates": [
        0.375,
        0.5
      ],
      "model_id": "example/small-model"
    }
  ],
  "routing": {
    "cost_bias_max": 1.0,
    "cost_bias_min": 0.0
  },
  "version": "2.0"
})json";

// Only the required keys; every optional one takes its default.
constexpr std::string_view kMinimalText = R"json({
  "embedding": {"model": "m"},
  "clustering": {"n_clusters": 1},
  "routing": {},
  "models": [{"model_id": "a", "cost_per_1m_input_tokens": 1,
              "cost_per_1m_output_tokens": 2, "error_rates": [0.5]}],
  "cluster_centers": [[0.5, 1]]
})json";

// The document `text` after `edit`, as compact JSON text.
std::string edited(std::string_view text, const std::function<void(json&)>& edit) {
  json document = json::parse(text);
  // The document is mutable here, so operator[] adds a key that is absent; that is how an edit
  // gives kMinimalText a "max_iter". A misspelt key in an edit therefore adds an unknown key,
  // which the reader ignores, rather than failing.
  edit(document);
  return document.dump();
}

SolvaneCheckpoint read(const std::string& text) {
  return SolvaneCheckpoint::from_json_string(text);
}

TEST(JsonFormat, ExampleReadsAndWritesBackByteForByte) {
  const SolvaneCheckpoint checkpoint = read(std::string(kExampleText));
  expect_same_checkpoint(checkpoint, example_checkpoint());
  // Writing both the checkpoint read from the text and the one built in code separates the causes
  // of a failure: if just the first differs, the reader is at fault, and if both do, the writer's
  // format has changed.
  EXPECT_EQ(checkpoint.to_json_string(), kExampleText);
  EXPECT_EQ(example_checkpoint().to_json_string(), kExampleText);
}

TEST(JsonFormat, MissingOptionalKeysTakeTheirDefaults) {
  const SolvaneCheckpoint checkpoint = read(std::string(kMinimalText));
  testing::expect_reader_defaults(checkpoint);
  // kMinimalText names no dtype, so this also fixes float32 as the precision chosen for the
  // centers by default.
  ASSERT_TRUE(std::holds_alternative<Matrix<float>>(checkpoint.cluster_centers));

  // The searched strings include the line breaks and the two-space indent, so they match top-level
  // keys alone. The closing brace after the version shows that it is the last key, as the keys are
  // written in sorted order.
  const std::string written = checkpoint.to_json_string();
  EXPECT_NE(written.find("\n  \"version\": \"2.0\"\n}"), std::string::npos) << written;
  EXPECT_NE(written.find("\n  \"metrics\": null,\n"), std::string::npos) << written;
}

TEST(JsonFormat, MetricsAreTakenOnlyWhenPresentAndNotNull) {
  // Five ways of giving no metrics, which must all read as the same empty value and be written
  // back as null. Even a number in place of the object is tolerated, unlike "routing", where null
  // is an error.
  const struct {
    const char* name;
    std::function<void(json&)> edit;
  } absent_cases[] = {
      {"no key", [](json& d) { d.erase("metrics"); }},
      {"null", [](json& d) { d["metrics"] = nullptr; }},
      {"empty object", [](json& d) { d["metrics"] = json::object(); }},
      {"not an object", [](json& d) { d["metrics"] = 5; }},
      {"null members",
       [](json& d) {
         // nlohmann turns a braced list into an object when each element is a pair that starts
         // with a string, so this is an object with four null members.
         d["metrics"] = {{"n_samples", nullptr},
                         {"cluster_sizes", nullptr},
                         {"silhouette_score", nullptr},
                         {"inertia", nullptr}};
       }},
  };
  for (const auto& c : absent_cases) {
    SCOPED_TRACE(c.name);
    SolvaneCheckpoint expected = example_checkpoint();
    expected.metrics = {};
    const SolvaneCheckpoint checkpoint = read(edited(kExampleText, c.edit));
    expect_same_checkpoint(checkpoint, expected);
    EXPECT_NE(checkpoint.to_json_string().find("\"metrics\": null"), std::string::npos);
  }

  // The assignment replaces the whole metrics object, so the example's silhouette_score of 0.25 is
  // gone. One missing member must stay empty while its neighbours are read.
  const SolvaneCheckpoint all = read(edited(kExampleText, [](json& d) {
    d["metrics"] = {{"n_samples", 7}, {"cluster_sizes", {3, 4}}, {"inertia", 2.5}};
  }));
  EXPECT_EQ(all.metrics.n_samples, 7);
  EXPECT_EQ(all.metrics.cluster_sizes, (std::vector<std::int32_t>{3, 4}));
  EXPECT_FALSE(all.metrics.silhouette_score.has_value());
  EXPECT_EQ(all.metrics.inertia, 2.5f);
}

TEST(JsonFormat, ValuesConvertByTheFieldType) {
  // int32 fields truncate fractions and take booleans as 0 and 1.
  EXPECT_EQ(read(edited(kExampleText, [](json& d) { d["clustering"]["n_clusters"] = 2.9; }))
                .clustering.n_clusters,
            2);
  // Built on kMinimalText because it has a single center row: true has to read as 1 to agree with
  // the row count.
  const SolvaneCheckpoint one_cluster = read(edited(kMinimalText, [](json& d) {
    d["clustering"]["n_clusters"] = true;
    d["clustering"]["max_iter"] = false;
  }));
  EXPECT_EQ(one_cluster.clustering.n_clusters, 1);
  EXPECT_EQ(one_cluster.clustering.max_iter, 0);

  // Float fields take booleans; 64-bit centers do not (see the error table).
  const SolvaneCheckpoint floats = read(edited(kMinimalText, [](json& d) {
    d["cluster_centers"] = {{true, false}};
    d["routing"]["cost_bias_max"] = true;
  }));
  EXPECT_EQ(std::get<Matrix<float>>(floats.cluster_centers).data, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(floats.routing.cost_bias_max, 1.0f);
}

TEST(JsonFormat, DtypeSelectsThePrecisionOfTheCenters) {
  // Neither 0.1 nor 1e-300 survives a detour through float, where the second would become 0, so
  // exact equality proves that the values were read as doubles. The integer 3 must convert as
  // well.
  const SolvaneCheckpoint wide = read(edited(kExampleText, [](json& d) {
    d["embedding"]["dtype"] = "float64";
    d["cluster_centers"] = {{0.1, 1e-300}, {-2.5, 3}};
  }));
  ASSERT_TRUE(std::holds_alternative<Matrix<double>>(wide.cluster_centers));
  EXPECT_EQ(std::get<Matrix<double>>(wide.cluster_centers).data,
            (std::vector<double>{0.1, 1e-300, -2.5, 3.0}));

  // Only the exact spelling reads doubles; validation then judges the rest.
  expect_throw_message<std::invalid_argument>(
      [] { read(edited(kExampleText, [](json& d) { d["embedding"]["dtype"] = "FLOAT64"; })); },
      "dtype must be 'float32' or 'float64', got 'FLOAT64'");
}

TEST(JsonFormat, CenterShapeIsCheckedBeforeAnyElement) {
  // The base document has two rows of two columns and n_clusters 2. The messages fix the order of
  // the checks: n_clusters is refused for being 0 before it is compared with the row count, and an
  // error rate of 1.5 is reported by the validation that follows the reading.
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    const char* message;
  } cases[] = {
      {"missing", [](json& d) { d.erase("cluster_centers"); },
       "Missing required field: cluster_centers"},
      {"empty", [](json& d) { d["cluster_centers"] = json::array(); },
       "cluster_centers must be a non-empty array"},
      {"null", [](json& d) { d["cluster_centers"] = nullptr; },
       "cluster_centers must be a non-empty array"},
      {"n_clusters zero", [](json& d) { d["clustering"]["n_clusters"] = 0; },
       "n_clusters must be positive, got 0"},
      {"too many rows",
       [](json& d) {
         // push_back on an array appends the braced list as one element, so this adds a third row
         // and not two numbers.
         d["cluster_centers"].push_back({1, 2});
       },
       "cluster_centers has 3 rows but n_clusters is 2"},
      {"first row empty", [](json& d) { d["cluster_centers"][0] = json::array(); },
       "cluster_centers[0] must be a non-empty array"},
      {"first row a number", [](json& d) { d["cluster_centers"][0] = 5; },
       "cluster_centers[0] must be a non-empty array"},
      {"second row a number", [](json& d) { d["cluster_centers"][1] = 5; },
       "cluster_centers[1] is not an array"},
      {"second row longer",
       [](json& d) {
         d["cluster_centers"][1] = {1, 2, 3};
       },
       "cluster_centers[1] has 3 columns but expected 2"},
      {"ragged after a bad element",
       [](json& d) {
         // Converting "x" would raise a type_error. Getting the column message for row 1 instead
         // shows that all row lengths are compared before a value is converted. The one-element
         // second row also keeps nlohmann from taking the braces for an object.
         d["cluster_centers"] = {{"x", 1}, {1}};
       },
       "cluster_centers[1] has 1 columns but expected 2"},
      {"validation runs last", [](json& d) { d["models"][0]["error_rates"][1] = 1.5; },
       "Model 0 error_rate[1] (1.5) must be in range [0.0, 1.0]"},
      {"empty models reach validation", [](json& d) { d["models"] = json::array(); },
       "models array cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = edited(kExampleText, c.edit);
    expect_throw_message<std::invalid_argument>([&] { read(text); }, c.message);
  }
}

// The library's exceptions pass through unchanged; these texts are those of
// nlohmann JSON 3.12.0, which the build pins.
TEST(JsonFormat, LibraryErrorsPassThrough) {
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    const char* message;
  } type_errors[] = {
      {"bool field given a number", [](json& d) { d["embedding"]["trust_remote_code"] = 1; },
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"present optional null", [](json& d) { d["version"] = nullptr; },
       "[json.exception.type_error.302] type must be string, but is null"},
      {"models not an array", [](json& d) { d["models"] = json::object(); },
       "[json.exception.type_error.302] type must be array, but is object"},
      {"error_rates a number", [](json& d) { d["models"][0]["error_rates"] = 0.5; },
       "[json.exception.type_error.302] type must be array, but is number"},
      {"string among the centers", [](json& d) { d["cluster_centers"][1][0] = "x"; },
       "[json.exception.type_error.302] type must be number, but is string"},
      {"boolean among double centers",
       [](json& d) {
         // nlohmann converts to double, its own floating type, through an overload that has no
         // case for booleans, while the generic one used for float has. The same value in a
         // float32 document would load as 1.
         d["embedding"]["dtype"] = "float64";
         d["cluster_centers"][0][1] = true;
       },
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {"metric of the wrong type", [](json& d) { d["metrics"]["n_samples"] = "10"; },
       "[json.exception.type_error.302] type must be number, but is string"},
      {"embedding not an object", [](json& d) { d["embedding"] = json::array(); },
       "[json.exception.type_error.304] cannot use at() with array"},
      {"model not an object", [](json& d) { d["models"][1] = 5; },
       "[json.exception.type_error.304] cannot use at() with number"},
      {"routing null", [](json& d) { d["routing"] = nullptr; },
       "[json.exception.type_error.306] cannot use value() with null"},
      {"root an array", [](json& d) { d = json::array({1}); },
       "[json.exception.type_error.306] cannot use value() with array"},
  };
  for (const auto& c : type_errors) {
    SCOPED_TRACE(c.name);
    // Built outside the lambda because edited() parses and edits JSON too, and an exception from
    // it must not pass for one thrown by the reader.
    const std::string text = edited(kExampleText, c.edit);
    expect_throw_message<json::type_error>([&] { read(text); }, c.message);
  }

  // "cluster_centers" is not in this list because its absence raises std::invalid_argument, which
  // the shape test covers.
  const char* const missing_keys[] = {
      "embedding",  "clustering", "routing",  "models",
      "model",      "n_clusters", "model_id", "cost_per_1m_input_tokens",
      "error_rates"};
  for (const std::string key : missing_keys) {
    SCOPED_TRACE(key);
    const std::string text = edited(kExampleText, [&](json& d) {
      // Erasing a key that an object does not have does nothing, so one loop serves nested and
      // top-level keys alike. The top-level erase has to come last: operator[] would put an erased
      // "embedding" back as null, and erase() on null throws.
      for (json* object : {&d["embedding"], &d["clustering"], &d["models"][0]}) {
        object->erase(key);
      }
      d.erase(key);
    });
    expect_throw_message<json::out_of_range>(
        [&] { read(text); }, "[json.exception.out_of_range.403] key '" + key + "' not found");
  }

  expect_throw_message<json::parse_error>(
      [] { read(""); },
      "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an "
      "empty input; check that your input string or stream contains the expected JSON");
  // Trailing content, a comment and a missing final brace. The position in the message differs
  // from text to text, so the check stops at the common prefix.
  const std::string bad_texts[] = {
      std::string(kExampleText) + " {}",
      "// comment\n" + std::string(kExampleText),
      std::string(kExampleText.substr(0, kExampleText.size() - 1)),
  };
  for (const std::string& text : bad_texts) {
    SCOPED_TRACE(text.substr(0, 20));
    expect_throw_prefix<json::parse_error>([&] { read(text); },
                                           "[json.exception.parse_error.101] parse error at line ");
  }
}

TEST(JsonFormat, ByteOrderMarkIsSkipped) {
  // The three bytes of the UTF-8 mark stand before the opening brace.
  const std::string text = "\xEF\xBB\xBF" + std::string(kExampleText);
  expect_same_checkpoint(read(text), example_checkpoint());
}

TEST(JsonFormat, UnknownKeysAreIgnoredAndNotWrittenBack) {
  // One unknown key at the root, in a nested object, in a model and in the metrics. Comparing the
  // rewritten text with kExampleText shows that none of them is kept.
  const std::string text = edited(kExampleText, [](json& d) {
    d["comment"] = "trained last week";
    d["embedding"]["revision"] = 3;
    d["models"][0]["notes"] = {1, 2};
    d["metrics"]["accuracy"] = 0.5;
  });
  EXPECT_EQ(read(text).to_json_string(), kExampleText);
}

TEST(JsonFormat, FiniteNumbersRoundTripBitForBit) {
  SolvaneCheckpoint narrow = example_checkpoint();
  // The values are extreme but must still pass the validation in the reader, so the error rates
  // stay within 0 and 1.
  narrow.models[0].error_rates = {0.1f, std::numeric_limits<float>::denorm_min()};
  narrow.models[0].cost_per_1m_input_tokens = 0.1f;
  narrow.models[1].cost_per_1m_output_tokens = std::numeric_limits<float>::max();
  // Both limits are outside the range that nlohmann prints in plain decimals, so this covers
  // exponent notation.
  narrow.routing = {1e-5f, 1e16f};
  narrow.clustering.random_state = std::numeric_limits<std::int32_t>::min();
  // A negative size and three sizes for two clusters still load: the metrics are carried along
  // without being checked against the clustering.
  narrow.metrics.cluster_sizes = std::vector<std::int32_t>{0, -5, 2147483647};
  narrow.metrics.inertia = -123.456f;
  // Replacing the data leaves rows and cols as they were, so the list must hold exactly rows x
  // cols values, here 2 x 2.
  std::get<Matrix<float>>(narrow.cluster_centers).data = {-0.0f, 0.1f, 3.4e-38f, -1e30f};

  SolvaneCheckpoint wide = testing::example_checkpoint64();
  std::get<Matrix<double>>(wide.cluster_centers).data = {
      0.1, -0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};

  for (const SolvaneCheckpoint* checkpoint : {&narrow, &wide}) {
    SCOPED_TRACE(checkpoint->embedding.dtype);
    expect_same_checkpoint(read(checkpoint->to_json_string()), *checkpoint);
  }
  // A float is widened exactly before printing: 0.1f shows its double value.
  EXPECT_NE(narrow.to_json_string().find("\"cost_per_1m_input_tokens\": 0.10000000149011612,"),
            std::string::npos);
}

TEST(JsonFormat, NonFiniteNumbersAreWrittenAsNull) {
  SolvaneCheckpoint checkpoint = example_checkpoint();
  // JSON has no NaN, so the writer puts null, and for an optional metric null reads as absent. The
  // value is lost without an error.
  checkpoint.metrics.silhouette_score = std::numeric_limits<float>::quiet_NaN();
  const std::string text = checkpoint.to_json_string();
  EXPECT_NE(text.find("\"silhouette_score\": null"), std::string::npos) << text;
  EXPECT_FALSE(read(text).metrics.silhouette_score.has_value());

  // Required numbers differ: the writer still puts null without complaint, but the reader refuses
  // it, so such a checkpoint can be saved and not loaded again. Index 3 is the second column of
  // the second row, hence the null after 0.0 in the text.
  checkpoint.models[0].cost_per_1m_input_tokens = std::numeric_limits<float>::infinity();
  std::get<Matrix<float>>(checkpoint.cluster_centers).data[3] =
      std::numeric_limits<float>::quiet_NaN();
  const std::string unreadable = checkpoint.to_json_string();
  EXPECT_NE(unreadable.find("\"cost_per_1m_input_tokens\": null"), std::string::npos);
  EXPECT_NE(unreadable.find("      0.0,\n      null\n"), std::string::npos) << unreadable;
  // Both nulls would give this same message, so the check does not depend on which one is read
  // first.
  expect_throw_message<json::type_error>(
      [&] { read(unreadable); },
      "[json.exception.type_error.302] type must be number, but is null");
}

TEST(JsonFormat, WriterKeepsUtf8AndRefusesInvalidBytes) {
  SolvaneCheckpoint checkpoint = example_checkpoint();
  checkpoint.models[0].model_id = "fournisseur/modèle-ü";
  const std::string text = checkpoint.to_json_string();
  EXPECT_NE(text.find("\"model_id\": \"fournisseur/modèle-ü\""), std::string::npos);
  EXPECT_EQ(read(text).models[0].model_id, "fournisseur/modèle-ü");

  // The byte 0xFF never occurs in UTF-8. Nothing objects when the id is assigned; the error comes
  // while writing, and its index counts bytes from zero, so the three letters before it make it 3.
  checkpoint.models[0].model_id = "bad\xFF";
  expect_throw_message<json::type_error>(
      [&] { (void)checkpoint.to_json_string(); },
      "[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF");
}

TEST(JsonFormat, EmptyCentersAreWrittenAsEmptyArray) {
  SolvaneCheckpoint checkpoint = example_checkpoint();
  // The writer does not validate: n_clusters is still 2, yet the text is produced. Reading it back
  // would fail, because the reader demands a non-empty array.
  checkpoint.cluster_centers = Matrix<float>();
  EXPECT_NE(checkpoint.to_json_string().find("{\n  \"cluster_centers\": [],\n"), std::string::npos);
}

}  // namespace
}  // namespace solvane
