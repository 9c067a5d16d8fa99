/*
 * Checks that load_checkpoint picks its reader from the end of the file name and passes on what
 * that reader returns or throws. The tests put files into a temporary directory, load them by path
 * and compare the outcome with a checkpoint built in memory or with an expected exception. Among
 * the names tried, those ending in .msgpack or .bin go to the MessagePack reader and the rest to
 * the JSON reader.
 */
#include "formats/load_checkpoint.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "checkpoint_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::expect_throw_message;

// Every name holds JSON text: a name routed to the MessagePack reader fails
// there (the opening brace unpacks as a small integer, not a map), a name
// routed to the JSON reader loads.
TEST(LoadCheckpoint, SuffixChoosesTheReader) {
  // The match is case-sensitive and looks only at the very end: "ckpt.bin.json" and "ckpt.msgpack
  // " with its trailing blank go to JSON, while a bare ".bin" with nothing before it still counts
  // as a suffix.
  const struct {
    const char* name;
    bool is_msgpack;
  } cases[] = {
      {"ckpt.msgpack", true},     {"ckpt.bin", true},
      {".msgpack", true},         {".bin", true},
      {"ckpt.json", false},       {"ckpt", false},
      {"ckpt.msgpack.gz", false}, {"ckpt.MSGPACK", false},
      {"ckpt.Msgpack", false},    {"ckpt.BIN", false},
      {"msgpack", false},         {"ckpt.bin.json", false},
      {"ckpt.binary", false},     {"ckpt.msgpack ", false},
  };
  const testing::ScopedTempDir dir;
  const std::string text = testing::example_checkpoint().to_json_string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(c.name);
    testing::write_bytes(path, text);
    if (c.is_msgpack) {
      expect_throw_message<msgpack::type_error>([&] { load_checkpoint(path); }, "std::bad_cast");
    } else {
      testing::expect_same_checkpoint(load_checkpoint(path), testing::example_checkpoint());
    }
  }
}

// The two readers word a missing file differently, so each message also proves which reader was
// tried.
TEST(LoadCheckpoint, ReaderFailuresPassThrough) {
  const testing::ScopedTempDir dir;
  const std::string missing_msgpack = dir.path("missing.msgpack");
  const std::string missing_json = dir.path("missing.json");
  expect_throw_message<std::runtime_error>([&] { load_checkpoint(missing_msgpack); },
                                           "Failed to open msgpack file: " + missing_msgpack);
  expect_throw_message<std::runtime_error>([&] { load_checkpoint(missing_json); },
                                           "Failed to open checkpoint file: " + missing_json);

  // MessagePack under a JSON name is not JSON text.
  const std::string packed_as_json = dir.path("packed.json");
  testing::write_bytes(packed_as_json, testing::example_checkpoint().to_msgpack_bytes());
  testing::expect_throw_prefix<nlohmann::json::parse_error>(
      [&] { load_checkpoint(packed_as_json); }, "[json.exception.parse_error.101] parse error");
}

// A dtype of "float16" and an empty model list must come back unchanged, so a caller that needs a
// valid checkpoint from such a file has to call validate() itself.
TEST(LoadCheckpoint, MsgpackNamesSkipValidation) {
  SolvaneCheckpoint unvalidated = testing::example_checkpoint();
  unvalidated.embedding.dtype = "float16";
  unvalidated.models.clear();
  const testing::ScopedTempDir dir;
  const std::string path = dir.path("ckpt.bin");
  testing::write_bytes(path, unvalidated.to_msgpack_bytes());
  testing::expect_same_checkpoint(load_checkpoint(path), unvalidated);
}

}  // namespace
}  // namespace solvane
