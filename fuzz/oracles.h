#pragma once

// The oracles that the fuzz checks combine, one source each: reading.cpp
// (what each reader may return or throw), comparing.cpp (equality field by
// field, and what the formats promise to keep), round_trips.cpp (writing and
// reading back) and routing.cpp (the engines on whatever reads). Each throws
// Violation on a broken promise.

#include <bit>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "base/message.h"
#include "checkpoint/checkpoint.h"
#include "fuzz/checks.h"

namespace solvane::fuzz {

[[noreturn]] inline void fail(std::string what) { throw Violation{std::move(what)}; }

inline std::string describe(const std::exception& e) {
  return format_message("{} \"{}\"", typeid(e).name(), e.what());
}

template <typename Fn>
void visit_centers(const SolvaneCheckpoint& checkpoint, Fn&& fn) {
  std::visit(fn, checkpoint.cluster_centers);
}

template <typename T>
bool same_bits(T a, T b) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

// Reading. The checkpoint, or nothing when the read failed in a way the JSON
// reader specifies: its own checks and validation (std::invalid_argument) or
// the JSON library's errors. Anything else is a violation.
std::optional<SolvaneCheckpoint> read_json(std::string_view bytes);
// As read_json for MessagePack: unpacking errors (truncated, malformed, over
// the unpack limits), conversion errors, a missing required key, a string
// that is not text and the center checks.
std::optional<SolvaneCheckpoint> read_msgpack(std::string_view bytes);
// What every checkpoint from the MessagePack reader has: rows equal to
// n_clusters and at least 1, columns, the whole payload, and the precision
// that the dtype chooses.
void check_msgpack_shape(const SolvaneCheckpoint& checkpoint);
bool precision_follows_dtype(const SolvaneCheckpoint& checkpoint);
// Whether validate() passes; any failure but std::invalid_argument is a violation.
bool validates(const SolvaneCheckpoint& checkpoint);

// Comparing. The name of the first field in which the two differ, or "" when equal.
std::string first_difference(const SolvaneCheckpoint& a, const SolvaneCheckpoint& b);
// Whether every floating-point value of the checkpoint is finite: only then
// does JSON (which writes NaN and infinities as null) promise a round trip.
bool is_all_finite(const SolvaneCheckpoint& checkpoint);
// Whether every string of the checkpoint is text Python can read (strict
// UTF-8, which the JSON writer also requires).
bool has_valid_strings(const SolvaneCheckpoint& checkpoint);

// Writing and reading back. MessagePack promises a field-for-field round trip
// when the precision follows the dtype and rows == n_clusters >= 1 with at
// least one column.
void check_msgpack_round_trip(const SolvaneCheckpoint& checkpoint);
// JSON writes any checkpoint whose strings are valid UTF-8 and refuses the
// others with the library's error; a valid checkpoint whose numbers are all
// finite reads back bit for bit.
void check_json_round_trip(const SolvaneCheckpoint& checkpoint);

// Routing: builds the engine of precision T (or checks its refusal of the
// other dtype) and routes embeddings derived from `bytes` under several
// filters and biases, one by one and in batches. `is_valid` says whether the
// checkpoint passes validation, which decides the failures a route may raise.
template <typename T>
void check_engine(const SolvaneCheckpoint& checkpoint, bool is_valid, std::string_view bytes);

}  // namespace solvane::fuzz
