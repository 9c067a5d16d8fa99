#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace solvane::fuzz {

// A broken promise: an input that crashed through, failed with an exception
// no reader or engine may raise, or came back different from a round trip.
// Deliberately not a std::exception, so no handler of the code under test
// can swallow it.
struct Violation {
  std::string what;
};

// Reads `bytes` as JSON text: either a checkpoint that passes validation or a
// JSON library error or std::invalid_argument.
void check_json_reader(std::string_view bytes);

// Reads `bytes` as MessagePack: either a checkpoint with the shape the reader
// guarantees or one of the reader's specified failures.
void check_msgpack_reader(std::string_view bytes);

// The first byte chooses the format (even: JSON, odd: MessagePack) of the
// document that follows. A checkpoint that reads builds the engine of its
// precision, routes embeddings derived from the input (NaN and infinities
// included) under filters and extreme cost biases, and is written to both
// formats and read back, equal wherever the formats promise it.
void check_round_trip(std::string_view bytes);

// Builds a small float32 center set and queries from `bytes`, biased toward
// ties and near-ties, copies of centers and the edges of the prefilter's
// domain, and checks that the prefiltered search answers every query as the
// full scan does, bit for bit, one at a time and as a batch, in both
// precisions (the float64 engine gets the same values, widened).
void check_prefilter(std::string_view bytes);

// The body of a libFuzzer entry point: a violation is printed and aborts, so
// the fuzzer records the input as a crash.
template <typename Check>
int run_fuzz_check(Check check, const std::uint8_t* data, std::size_t size) {
  try {
    check(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Violation& violation) {
    std::fprintf(stderr, "violation: %s\n", violation.what.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace solvane::fuzz
