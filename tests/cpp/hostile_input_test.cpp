// Inputs built to exhaust memory or the stack: sizes claimed far beyond the
// bytes given, nesting far beyond any checkpoint, dimensions whose product
// overflows or needs terabytes. Each must fail at once with its exception,
// before allocating what it claims.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <msgpack.hpp>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "checkpoint/checkpoint.h"
#include "checkpoint_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::expect_throw_message;
using testing::expect_throw_prefix;

using Packer = msgpack::packer<msgpack::sbuffer>;
using namespace std::string_literals;

// A MessagePack document with every required key and one model, whose
// "cluster_centers" value is written by `centers`.
std::string msgpack_document(std::int32_t n_clusters, const char* dtype,
                             const std::function<void(Packer&)>& centers) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  packer.pack_map(5);
  packer.pack("embedding");
  packer.pack_map(2);
  packer.pack("model");
  packer.pack("m");
  packer.pack("dtype");
  packer.pack(dtype);
  packer.pack("clustering");
  packer.pack_map(1);
  packer.pack("n_clusters");
  packer.pack(n_clusters);
  packer.pack("routing");
  packer.pack_map(0);
  packer.pack("models");
  packer.pack_array(0);
  packer.pack("cluster_centers");
  centers(packer);
  return std::string(buffer.data(), buffer.size());
}

// The centers entry: rows, cols and a bin header declaring `declared` bytes,
// followed by `given` zero bytes.
std::function<void(Packer&)> centers_entry(std::int32_t rows, std::int32_t cols,
                                           std::uint32_t declared, std::uint32_t given) {
  return [=](Packer& packer) {
    packer.pack_map(3);
    packer.pack("rows");
    packer.pack(rows);
    packer.pack("cols");
    packer.pack(cols);
    packer.pack("data");
    packer.pack_bin(declared);
    packer.pack_bin_body(std::string(given, '\0').data(), given);
  };
}

// The bytes of a document up to and including the key "models", so that what
// follows is the value of "models".
std::string up_to_models() {
  const std::string full = testing::example_checkpoint().to_msgpack_bytes();
  const std::string key = "\xa6models";
  return full.substr(0, full.find(key) + key.size());
}

struct Case {
  const char* name;
  std::string input;
  const char* message;
};

// The unpacker reserves an array's or map's entries when it reads the header,
// so these would ask for tens of gigabytes if the claims were believed.
TEST(HostileMsgpack, ClaimsBeyondTheInputAreRefusedBeforeAllocating) {
  // Each level of this chain claims 4096 entries, no more than the input has
  // bytes: only the nesting limit stops the claims from adding up.
  std::string chain;
  for (int level = 0; level < 40; ++level) chain += "\xdd\x00\x00\x10\x00"s;
  chain.resize(4200, '\xc0');

  const Case cases[] = {
      // Found by the MessagePack reader fuzz target.
      {"array32 of 3.5e9 entries in 5 bytes", "\xdd\xcf\xcf\xcf\xcf"s, "array size overflow"},
      {"map32 of 2^32-1 entries", "\xdf\xff\xff\xff\xff"s, "map size overflow"},
      {"models claims 2^31 entries", up_to_models() + "\xdd\x80\x00\x00\x00"s,
       "array size overflow"},
      {"array16 of more entries than the input has bytes", "\xdc\x00\x07\xc0\xc0\xc0"s,
       "array size overflow"},
      {"100000 nested arrays", std::string(100000, '\x91'), "depth size overflow"},
      {"40 nested arrays of 4096 claimed entries", chain, "depth size overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_throw_message<msgpack::size_overflow>(
        [&] { SolvaneCheckpoint::from_msgpack_bytes(c.input); }, c.message);
  }
}

// A string, bin or ext body is copied only once all its bytes are there.
TEST(HostileMsgpack, PayloadsLongerThanTheInputAreTruncatedInput) {
  const Case cases[] = {
      {"bin32 of 4 GiB", "\xc6\xff\xff\xff\xff\x00"s, "insufficient bytes"},
      {"str32 of 4 GiB", "\xdb\xff\xff\xff\xff\x61"s, "insufficient bytes"},
      {"ext32 of 4 GiB", "\xc9\xff\xff\xff\xff\x01"s, "insufficient bytes"},
      {"centers bin32 of 4 GiB",
       msgpack_document(1, "float32", centers_entry(1, 1, 0xffffffffu, 4)), "insufficient bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_throw_message<msgpack::insufficient_bytes>(
        [&] { SolvaneCheckpoint::from_msgpack_bytes(c.input); }, c.message);
  }
}

TEST(HostileMsgpack, CenterDimensionsAreCheckedBeforeAllocating) {
  constexpr std::int32_t kMax = 2147483647;
  const Case cases[] = {
      {"float64 rows x cols x 8 beyond 64 bits",
       msgpack_document(kMax, "float64", centers_entry(kMax, kMax, 8, 8)),
       "cluster_centers dimensions too large: 2147483647x2147483647 would overflow"},
      {"float32 rows x cols x 4 just below 2^64",
       msgpack_document(kMax, "float32", centers_entry(kMax, kMax, 4, 4)),
       "cluster_centers data size mismatch: expected 18446744056529682436 bytes, got 4"},
      {"4 TiB of float32 centers",
       msgpack_document(1048576, "float32", centers_entry(1048576, 1048576, 4, 4)),
       "cluster_centers data size mismatch: expected 4398046511104 bytes, got 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_throw_message<std::invalid_argument>(
        [&] { SolvaneCheckpoint::from_msgpack_bytes(c.input); }, c.message);
  }
}

TEST(HostileMatrix, SizesBeyondSizeTAreRefusedBeforeAllocating) {
  expect_throw_message<std::overflow_error>([] { Matrix<double>(1ull << 32, 1ull << 32); },
                                            "Matrix size overflow: rows * cols exceeds size_t max");
  expect_throw_message<std::overflow_error>([] { Matrix<float>(~0ull, 2); },
                                            "Matrix size overflow: rows * cols exceeds size_t max");
}

// The sanitizers' allocators end the process on a request of this size
// instead of failing it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorAborts = true;
#else
constexpr bool kAllocatorAborts = false;
#endif

// Within size_t, but 256 TiB: more than the address space, so no kernel grants
// it, however freely it overcommits.
TEST(HostileMatrix, SizesBeyondTheAddressSpaceFailToAllocate) {
  if (kAllocatorAborts) GTEST_SKIP() << "the sanitizer's allocator aborts instead";
  expect_throw_message<std::bad_alloc>([] { Matrix<float>(1ull << 23, 1ull << 23); },
                                       "std::bad_alloc");
}

// A JSON text nested a million levels deep: the parser keeps its own stack,
// and nothing the reader does with the parsed value may recurse through it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostileJson, DeepNestingFailsWithoutExhaustingTheStack) {
  constexpr std::size_t kDepth = 1000000;
  const std::string models = R"({"embedding": {"model": "m"}, "clustering": {"n_clusters": 1},
      "routing": {}, "models": )";
  struct JsonCase {
    const char* name;
    std::string text;
    std::function<void(const std::function<void()>&)> expect;
  };
  using nlohmann::json;
  const JsonCase cases[] = {
      {"unclosed arrays", std::string(kDepth, '['),
       [](const auto& fn) {
         expect_throw_prefix<json::parse_error>(fn, "[json.exception.parse_error.101] parse error");
       }},
      {"closed arrays as the root", nested(kDepth),
       [](const auto& fn) {
         expect_throw_message<json::type_error>(
             fn, "[json.exception.type_error.306] cannot use value() with array");
       }},
      {"as the only model", models + "[" + nested(kDepth) + "]}",
       [](const auto& fn) {
         expect_throw_message<json::type_error>(
             fn, "[json.exception.type_error.304] cannot use at() with array");
       }},
      {"as a cluster size", models + R"([], "metrics": {"cluster_sizes": )" + nested(kDepth) + "}}",
       [](const auto& fn) {
         expect_throw_message<json::type_error>(
             fn, "[json.exception.type_error.302] type must be number, but is array");
       }},
      {"as a center row", models + R"([], "cluster_centers": )" + nested(kDepth) + "}",
       [](const auto& fn) {
         expect_throw_message<json::type_error>(
             fn, "[json.exception.type_error.302] type must be number, but is array");
       }},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect([&] { SolvaneCheckpoint::from_json_string(c.text); });
  }
}

// An unknown key may hold anything, however deep: it is parsed and dropped.
TEST(HostileJson, DeepNestingUnderAnIgnoredKeyStillLoads) {
  std::string text = testing::example_checkpoint().to_json_string();
  text.insert(1, R"("ignored": )" + nested(1000000) + ",");
  const SolvaneCheckpoint checkpoint = SolvaneCheckpoint::from_json_string(text);
  testing::expect_same_checkpoint(checkpoint, testing::example_checkpoint());
}

}  // namespace
}  // namespace solvane
