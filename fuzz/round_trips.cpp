/*
 * Writes a checkpoint, reads the result back through read_msgpack or read_json, and compares the
 * two field by field through first_difference. Equality is demanded only of checkpoints the reader
 * has to accept; for the rest, the write and the read must still end in a specified way.
 */
#include "fuzz/oracles.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace solvane::fuzz {

void check_msgpack_round_trip(const SolvaneCheckpoint& checkpoint) {
  std::string bytes;
  try {
    bytes = checkpoint.to_msgpack_bytes();
  } catch (const std::exception& e) {
    fail("MessagePack writer: failure on an ordinary checkpoint " + describe(e));
  }
  bool is_promised = precision_follows_dtype(checkpoint);
  visit_centers(checkpoint, [&](const auto& centers) {
    is_promised = is_promised && centers.rows >= 1 && centers.cols >= 1 &&
                  centers.rows == static_cast<std::size_t>(checkpoint.clustering.n_clusters);
  });
  // Read even when nothing is promised, so that an unspecified reader failure on these bytes still
  // gets reported.
  const std::optional<SolvaneCheckpoint> back = read_msgpack(bytes);
  if (!is_promised) return;
  if (!back) fail("MessagePack round trip: the written bytes do not read back");
  const std::string difference = first_difference(checkpoint, *back);
  if (!difference.empty()) fail("MessagePack round trip: " + difference + " differs");
}

void check_json_round_trip(const SolvaneCheckpoint& checkpoint) {
  const bool has_valid_text = has_valid_strings(checkpoint);
  std::string text;
  try {
    text = checkpoint.to_json_string();
  } catch (const nlohmann::json::type_error& e) {
    // The JSON library throws type_error for a string that is not UTF-8, so the refusal is right
    // only if the checkpoint holds such a string.
    if (has_valid_text) fail("JSON writer: refused valid UTF-8 " + describe(e));
    return;
  } catch (const std::exception& e) {
    fail("JSON writer: unspecified failure " + describe(e));
  }
  if (!has_valid_text) fail("JSON writer: wrote a string that is not valid UTF-8");
  const std::optional<SolvaneCheckpoint> back = read_json(text);
  // JSON has no NaN or infinity, so such values cannot come back.
  if (!is_all_finite(checkpoint) || !validates(checkpoint)) return;
  if (!back) fail("JSON round trip: the written text does not read back");
  const std::string difference = first_difference(checkpoint, *back);
  if (!difference.empty()) fail("JSON round trip: " + difference + " differs");
}

}  // namespace solvane::fuzz
