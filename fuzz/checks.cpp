/*
 * Feeds fuzz input to a reader and hands whatever reads to the oracles. A document the reader
 * refuses in a specified way ends the check quietly, while a broken promise leaves as a thrown
 * Violation, so a normal return means the input passed.
 */
#include "fuzz/checks.h"

#include <optional>
#include <string_view>

#include "fuzz/oracles.h"

namespace solvane::fuzz {

void check_json_reader(std::string_view bytes) {
  const std::optional<SolvaneCheckpoint> checkpoint = read_json(bytes);
  if (checkpoint && !validates(*checkpoint)) fail("JSON reader: returned an invalid checkpoint");
}

void check_msgpack_reader(std::string_view bytes) {
  const std::optional<SolvaneCheckpoint> checkpoint = read_msgpack(bytes);
  if (checkpoint) check_msgpack_shape(*checkpoint);
}

void check_round_trip(std::string_view bytes) {
  if (bytes.empty()) return;
  const bool is_json = (static_cast<unsigned char>(bytes[0]) & 1u) == 0;
  const std::string_view document = bytes.substr(1);
  const std::optional<SolvaneCheckpoint> checkpoint =
      is_json ? read_json(document) : read_msgpack(document);
  if (!checkpoint) return;
  if (is_json && !validates(*checkpoint)) fail("JSON reader: returned an invalid checkpoint");
  if (!is_json) check_msgpack_shape(*checkpoint);

  // JSON checkpoints were validated above; the MessagePack reader does not validate, so its result
  // may be invalid here and still goes through the engines and both round trips.
  const bool is_valid = is_json || validates(*checkpoint);
  check_engine<float>(*checkpoint, is_valid, bytes);
  check_engine<double>(*checkpoint, is_valid, bytes);
  check_msgpack_round_trip(*checkpoint);
  check_json_round_trip(*checkpoint);
}

}  // namespace solvane::fuzz
