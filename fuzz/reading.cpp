/*
 * Feeds arbitrary bytes to the two checkpoint readers and sorts the outcome: a checkpoint, a
 * specified refusal returned as an empty optional, or a call to fail for another std::exception.
 * The other checks take a checkpoint that was already read, test what the MessagePack reader
 * guarantees about it, and tell whether it validates.
 */
#include "fuzz/oracles.h"

#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.h"

namespace solvane::fuzz {

namespace {

// What Python shows of a failure's message: always text without NUL, and the
// message itself whenever that already is text.
void check_message_text(const std::exception& e) {
  const std::string_view message = e.what();
  const std::string shown = escape_invalid_utf8(message);
  if (!is_valid_utf8(shown) || shown.find('\0') != std::string::npos ||
      (is_valid_utf8(message) && shown != message)) {
    fail("message shown as " + shown + " for " + describe(e));
  }
}

}  // namespace

std::optional<SolvaneCheckpoint> read_json(std::string_view bytes) {
  try {
    return SolvaneCheckpoint::from_json_string(std::string(bytes));
  } catch (const nlohmann::json::exception& e) {
    check_message_text(e);
    return std::nullopt;
  } catch (const std::invalid_argument& e) {
    check_message_text(e);
    return std::nullopt;
  } catch (const std::exception& e) {
    fail("JSON reader: unspecified failure " + describe(e));
  }
}

// The order of the handlers matters: msgpack::unpack_error derives from std::runtime_error, so
// placed after that handler it would be judged by its message and reported as unspecified.
std::optional<SolvaneCheckpoint> read_msgpack(std::string_view bytes) {
  try {
    return SolvaneCheckpoint::from_msgpack_bytes(std::string(bytes));
  } catch (const msgpack::unpack_error&) {
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    // std::runtime_error is too broad to accept by type alone, so only this message prefix counts
    // as a refusal.
    if (!std::string_view(e.what()).starts_with("invalid UTF-8 in ")) {
      fail("MessagePack reader: unspecified failure " + describe(e));
    }
    return std::nullopt;
  } catch (const msgpack::type_error&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    fail("MessagePack reader: unspecified failure " + describe(e));
  }
}

// Any dtype other than "float64" is expected to come with float centers, so an unknown dtype
// string passes here when the centers are float.
bool precision_follows_dtype(const SolvaneCheckpoint& checkpoint) {
  const bool is_double = std::holds_alternative<Matrix<double>>(checkpoint.cluster_centers);
  return is_double == (checkpoint.embedding.dtype == "float64");
}

void check_msgpack_shape(const SolvaneCheckpoint& checkpoint) {
  visit_centers(checkpoint, [&](const auto& centers) {
    // A 3x4 matrix needs n_clusters 3 and 12 values. A negative n_clusters becomes a huge unsigned
    // number in the cast and so fails to match the rows.
    if (centers.rows < 1 || centers.cols < 1 ||
        centers.rows != static_cast<std::size_t>(checkpoint.clustering.n_clusters) ||
        centers.data.size() != centers.rows * centers.cols) {
      fail(format_message("MessagePack reader: matrix {}x{} with {} values for n_clusters {}",
                          centers.rows, centers.cols, centers.data.size(),
                          checkpoint.clustering.n_clusters));
    }
  });
  if (!precision_follows_dtype(checkpoint)) {
    fail("MessagePack reader: center precision disagrees with dtype " + checkpoint.embedding.dtype);
  }
  if (!has_valid_strings(checkpoint)) {
    fail("MessagePack reader: accepted a string that is not text");
  }
}

// Only std::invalid_argument means "does not validate"; other standard exceptions are failures of
// validate itself.
bool validates(const SolvaneCheckpoint& checkpoint) {
  try {
    checkpoint.validate();
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::exception& e) {
    fail("validate: unspecified failure " + describe(e));
  }
}

}  // namespace solvane::fuzz
