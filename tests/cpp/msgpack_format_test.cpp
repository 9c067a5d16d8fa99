/*
 * Pins the MessagePack form of a checkpoint byte by byte, in both directions. Small helpers
 * assemble packed values by hand, independently of the writer, and minimal_root, with and without
 * turn them into documents that differ from a readable one in a chosen place. Writer tests compare
 * to_msgpack_bytes with such bytes, while reader tests pass them to from_msgpack_bytes through
 * read and check the fields or the exact exception. The reader tests also fix the order of its
 * checks and show that validate() is a separate step.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <msgpack.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "checkpoint_builders.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::expect_same_checkpoint;
using testing::expect_throw_message;

// Bytes from hex pairs separated by blanks: "CA 3F 80 00 00".
std::string hex(std::string_view pairs) {
  std::string bytes;
  // Each step covers two digits and one blank. The last pair needs no blank after it: "CA 3F" has
  // 5 characters, so i takes 0 and 3 and the loop ends at 6.
  for (std::size_t i = 0; i < pairs.size(); i += 3) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(pairs.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A fixstr: 0xA0 plus the length, then the bytes (all strings here are short).
std::string str(std::string_view text) {
  // A fixstr header has room for lengths up to 31. Bit 5 is already set in 0xA0, so a text of 32
  // bytes would get the header of an empty string. The longest key used here has 25 bytes.
  return static_cast<char>(0xA0 | text.size()) + std::string(text);
}

// Packs a float 32 as the marker CA and four bytes, highest first, whatever the host's byte order:
// 1.0f has the bits 3F800000 and becomes CA 3F 80 00 00. Matrix payloads go through raw instead,
// which keeps the memory order.
std::string f32(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return hex("CA") + static_cast<char>(bits >> 24) + static_cast<char>(bits >> 16) +
         static_cast<char>(bits >> 8) + static_cast<char>(bits);
}

// The storage of a float or double array as it sits in memory (little-endian).
template <typename T>
std::string raw(std::vector<T> values) {
  // On a little-endian host 0.5f, with the bits 3F000000, comes out as 00 00 00 3F.
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// The length takes a single byte, so the payload must stay at or below 255 bytes. The values here
// are 8 bytes long.
std::string bin8(const std::string& payload) {
  return hex("C4") + static_cast<char>(payload.size()) + payload;
}

// A map entry: the key and the packed bytes of its value.
using Entry = std::pair<std::string, std::string>;
using Entries = std::vector<Entry>;

// Packs a fixmap, whose header holds at most 15 entries; 16 would turn 0x80 into 0x90, the header
// of an empty array. Entries are written in the order given and repeated keys are kept, which the
// test of repeated keys relies on. Values must already be packed.
std::string map_of(const Entries& entries) {
  std::string bytes(1, static_cast<char>(0x80 | entries.size()));
  for (const auto& [key, value] : entries) bytes += str(key) + value;
  return bytes;
}

// Replaces the first entry with this key where it stands, or appends a new one. It works on a
// copy, so calls can be nested and one base document can serve many cases.
Entries with(Entries entries, const std::string& key, const std::string& value) {
  for (Entry& entry : entries) {
    if (entry.first == key) {
      entry.second = value;
      return entries;
    }
  }
  entries.emplace_back(key, value);
  return entries;
}

// Removes each entry with this key from a copy; a key that is absent changes nothing.
Entries without(Entries entries, const std::string& key) {
  std::erase_if(entries, [&](const Entry& entry) { return entry.first == key; });
  return entries;
}

// Takes packed bytes instead of numbers so that a case can give a dimension or the data the wrong
// type.
std::string centers_map(const std::string& rows, const std::string& cols, const std::string& data) {
  return map_of({{"rows", rows}, {"cols", cols}, {"data", data}});
}

// The smallest document the reader takes: one cluster of two float32
// elements, no models, every optional key left out.
Entries minimal_root() {
  // The parts must agree: n_clusters 1 matches rows 1, and 1 * 2 elements of 4 bytes make the 8
  // bytes of data. The routing map is empty but must be present, because the reader requires the
  // key itself.
  return {{"embedding", map_of({{"model", str("m")}})},
          {"clustering", map_of({{"n_clusters", hex("01")}})},
          {"routing", map_of({})},
          {"models", hex("90")},
          {"cluster_centers", centers_map(hex("01"), hex("02"), bin8(raw<float>({0.5f, -2.0f})))}};
}

SolvaneCheckpoint read(const std::string& bytes) {
  return SolvaneCheckpoint::from_msgpack_bytes(bytes);
}

// Any change to key names, key order or number widths fails here. Integers take the shortest form
// that holds them, while floats are written as float 32 even when whole, so 1.0 becomes CA 3F 80
// 00 00 and not 01.
TEST(MsgpackFormat, WritesTheDocumentedBytes) {
  SolvaneCheckpoint checkpoint;
  checkpoint.version = "2.0";
  checkpoint.embedding = {"m", "float32", true};
  checkpoint.clustering = {1, -1, 300, 200, "lloyd", "l2"};
  checkpoint.routing = {0.0f, 1.0f};
  checkpoint.models = {{"a/b", {0.25f}, 1.0f, 0.5f}};
  Matrix<float> centers(1, 2);
  centers.data = {0.5f, -2.0f};
  checkpoint.cluster_centers = std::move(centers);
  // The integers are picked for their widths: 70000 is 0x11170 and needs uint 32, -33 is just
  // below the negative fixint range and needs int 8, and -200 needs int 16. A metric left unset
  // gets no key, so the metrics map has the three entries set here.
  checkpoint.metrics.n_samples = 70000;
  checkpoint.metrics.cluster_sizes = std::vector<std::int32_t>{-33, -200};
  checkpoint.metrics.inertia = 1.5f;

  const std::string expected = hex("87") + str("version") + str("2.0") +       //
                               str("embedding") + hex("83") +                  //
                               str("model") + str("m") +                       //
                               str("dtype") + str("float32") +                 //
                               str("trust_remote_code") + hex("C3") +          //
                               str("clustering") + hex("86") +                 //
                               str("n_clusters") + hex("01") +                 // fixint
                               str("random_state") + hex("FF") +               // negative fixint
                               str("max_iter") + hex("CD 01 2C") +             // uint 16
                               str("n_init") + hex("CC C8") +                  // uint 8
                               str("algorithm") + str("lloyd") +               //
                               str("normalization") + str("l2") +              //
                               str("routing") + hex("82") +                    //
                               str("cost_bias_min") + hex("CA 00 00 00 00") +  //
                               str("cost_bias_max") + hex("CA 3F 80 00 00") +  // 1.0 stays a float
                               str("models") + hex("91 84") +                  //
                               str("model_id") + str("a/b") +                  //
                               str("cost_per_1m_input_tokens") + hex("CA 3F 80 00 00") +   //
                               str("cost_per_1m_output_tokens") + hex("CA 3F 00 00 00") +  //
                               str("error_rates") + hex("91 CA 3E 80 00 00") +             //
                               str("cluster_centers") + hex("83") +                        //
                               str("rows") + hex("01") + str("cols") + hex("02") +         //
                               str("data") +
                               hex("C4 08 00 00 00 3F 00 00 00 C0") +             // little-endian
                               str("metrics") + hex("83") +                       //
                               str("n_samples") + hex("CE 00 01 11 70") +         // uint 32
                               str("cluster_sizes") + hex("92 D0 DF D1 FF 38") +  // int 8, int 16
                               str("inertia") + hex("CA 3F C0 00 00");
  EXPECT_EQ(checkpoint.to_msgpack_bytes(), expected);
}

// The writer accepts a matrix of 0 by 0 and empty metrics and writes both keys, the metrics as an
// empty map (80). The reader then refuses the dimensions, so such a checkpoint can be written but
// not loaded again.
TEST(MsgpackFormat, EmptyMatrixAndMetricsStillGetTheirEntries) {
  SolvaneCheckpoint checkpoint = testing::example_checkpoint();
  checkpoint.cluster_centers = Matrix<float>();
  checkpoint.metrics = {};
  const std::string bytes = checkpoint.to_msgpack_bytes();
  const std::string tail = str("cluster_centers") + hex("83") + str("rows") + hex("00") +
                           str("cols") + hex("00") + str("data") + hex("C4 00") + str("metrics") +
                           hex("80");
  // Stops the test if the output is too short; otherwise the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  expect_throw_message<std::invalid_argument>(
      [&] { read(bytes); }, "cluster_centers dimensions must be positive: rows=0, cols=0");
}

TEST(MsgpackFormat, RoundTripsBitForBit) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  SolvaneCheckpoint narrow = testing::example_checkpoint();
  narrow.models[0].error_rates = {0.1f, kNaN};
  narrow.models[1].cost_per_1m_input_tokens = -kInf;
  narrow.routing = {-0.0f, 1e16f};
  // The cluster sizes sit at the edges of the integer forms: 127 and -32 are the last fixints, 128
  // and -33 need one more byte, 65536 no longer fits uint 16 and -32769 no longer fits int 16.
  narrow.metrics = {std::numeric_limits<std::int32_t>::min(),
                    std::vector<std::int32_t>{0, 127, 128, -32, -33, 65536, -32769}, -0.5f,
                    std::numeric_limits<float>::denorm_min()};
  std::get<Matrix<float>>(narrow.cluster_centers).data = {-0.0f, kNaN, kInf, 0.1f};
  narrow.embedding.trust_remote_code = true;
  narrow.version = "";

  SolvaneCheckpoint wide = testing::example_checkpoint64();
  std::get<Matrix<double>>(wide.cluster_centers).data = {
      0.1, -0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};

  for (const SolvaneCheckpoint* checkpoint : {&narrow, &wide}) {
    SCOPED_TRACE(checkpoint->embedding.dtype);
    expect_same_checkpoint(read(checkpoint->to_msgpack_bytes()), *checkpoint);
  }
}

// The minimal document has no version, dtype or metrics, and its routing map is empty, so what the
// reader reports for them can only be its own defaults.
TEST(MsgpackFormat, MissingOptionalKeysTakeTheirDefaults) {
  const SolvaneCheckpoint checkpoint = read(map_of(minimal_root()));
  testing::expect_reader_defaults(checkpoint);
  EXPECT_TRUE(checkpoint.models.empty());
  EXPECT_EQ(std::get<Matrix<float>>(checkpoint.cluster_centers).data,
            (std::vector<float>{0.5f, -2.0f}));
}

TEST(MsgpackFormat, ValuesConvertByTheFieldKind) {
  // An int field takes any integer width whose value fits in 32 bits.
  const char* const widths[] = {"01",
                                "CC 01",
                                "CD 00 01",
                                "CE 00 00 00 01",
                                "CF 00 00 00 00 00 00 00 01",
                                "D0 01",
                                "D1 00 01",
                                "D2 00 00 00 01",
                                "D3 00 00 00 00 00 00 00 01"};
  // The same value 1 in each unsigned and signed form must read alike, because other writers need
  // not choose the shortest one.
  for (const char* width : widths) {
    SCOPED_TRACE(width);
    EXPECT_EQ(read(map_of(with(minimal_root(), "clustering", map_of({{"n_clusters", hex(width)}}))))
                  .clustering.n_clusters,
              1);
  }

  // Float fields take integers and float 64; strings may arrive as bin; the
  // last of a repeated key counts; unknown keys and trailing bytes are ignored.
  Entries root = with(
      minimal_root(), "routing",
      map_of({{"cost_bias_min", hex("FF")}, {"cost_bias_max", hex("CB 3F B9 99 99 99 99 99 9A")}}));
  // The second "model" entry wins, and it arrives as bin with 3 bytes. "revision" is a key the
  // reader does not know.
  root = with(root, "embedding",
              map_of({{"model", str("first")},
                      {"model", hex("C4 03") + "bin"},
                      {"dtype", str("float16")},
                      {"revision", hex("03")}}));
  // C1 is a reserved byte that fails to parse when it starts a document, so success here shows
  // that the reader stops after the root map.
  const SolvaneCheckpoint checkpoint = read(map_of(root) + hex("C1 C1"));
  // FF is the integer -1 and becomes -1.0f. The float 64 nearest 0.1 is rounded to float 32, which
  // gives exactly 0.1f.
  EXPECT_EQ(checkpoint.routing.cost_bias_min, -1.0f);
  EXPECT_EQ(checkpoint.routing.cost_bias_max, 0.1f);
  EXPECT_EQ(checkpoint.embedding.model, "bin");
  // Any dtype but "float64" reads 4-byte elements and is kept as written.
  EXPECT_EQ(checkpoint.embedding.dtype, "float16");
  ASSERT_TRUE(std::holds_alternative<Matrix<float>>(checkpoint.cluster_centers));
}

// Every string field must be text; bytes that are not UTF-8 are refused where
// they are read, with the field's name, whether they come as str or bin.
TEST(MsgpackFormat, StringsMustBeText) {
  // CE BA is a valid two-byte character, but FF never occurs in UTF-8, so the check has to look
  // beyond the start of the string.
  const std::string bad = "\xce\xba\xff";
  // Starts with 91, the header of an array of one. The models case below drops that byte with
  // substr(1) and writes 92 instead, which puts the bad model second, at index 1. That model also
  // has a nil price and lacks two keys, so the expected message shows that model_id is checked
  // before those are read.
  const std::string one_model =
      hex("91") + map_of({{"model_id", str("a")},
                          {"cost_per_1m_input_tokens", hex("01")},
                          {"cost_per_1m_output_tokens", hex("01")},
                          {"error_rates", hex("91 00")}});
  const struct {
    Entries root;
    const char* field;
  } cases[] = {
      {with(minimal_root(), "version", str(bad)), "version"},
      {with(minimal_root(), "embedding", map_of({{"model", hex("C4 03") + bad}})),
       "embedding.model"},
      {with(minimal_root(), "embedding", map_of({{"model", str("m")}, {"dtype", str(bad)}})),
       "embedding.dtype"},
      {with(minimal_root(), "clustering",
            map_of({{"n_clusters", hex("01")}, {"algorithm", str(bad)}})),
       "clustering.algorithm"},
      {with(minimal_root(), "clustering",
            map_of({{"n_clusters", hex("01")}, {"normalization", str(bad)}})),
       "clustering.normalization"},
      {with(minimal_root(), "models",
            hex("92") + one_model.substr(1) +
                map_of({{"model_id", str(bad)}, {"cost_per_1m_input_tokens", hex("C0")}})),
       "models[1].model_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    expect_throw_message<std::runtime_error>([&] { read(map_of(c.root)); },
                                             std::string("invalid UTF-8 in ") + c.field);
  }

  // Text in any script, and a NUL, is kept byte for byte.
  const std::string greek_and_chinese = "\xce\xba/\xe4\xb8\xad\xe6\x96\x87";
  // The explicit length 9 keeps the NUL and the x after it; without it the string would end at
  // "float32". As this dtype is not "float64", the centers are still read as 4-byte elements.
  const std::string with_nul("float32\0x", 9);
  const SolvaneCheckpoint checkpoint = read(map_of(with(
      with(minimal_root(), "embedding", map_of({{"model", str(greek_and_chinese)},
                                                {"dtype", str(with_nul)}})),
      "models", hex("91") + map_of({{"model_id", str(greek_and_chinese)},
                                    {"cost_per_1m_input_tokens", hex("01")},
                                    {"cost_per_1m_output_tokens", hex("01")},
                                    {"error_rates", hex("91 00")}}))));
  EXPECT_EQ(checkpoint.embedding.model, greek_and_chinese);
  EXPECT_EQ(checkpoint.embedding.dtype, with_nul);
  EXPECT_EQ(checkpoint.models.at(0).model_id, greek_and_chinese);
}

// Names the exception type as a value, so that one table can mix cases that throw different types.
enum class Failure { kInvalidArgument, kOutOfRange, kTypeError, kInsufficientBytes, kParseError };

// Maps each Failure to the matching template call, since the exception type has to be known at
// compile time. A new enumerator needs its own case here, or its table rows would check nothing.
void expect_read_failure(const std::string& bytes, Failure failure, const std::string& message) {
  const auto call = [&] { read(bytes); };
  switch (failure) {
    case Failure::kInvalidArgument:
      return expect_throw_message<std::invalid_argument>(call, message);
    case Failure::kOutOfRange:
      return expect_throw_message<std::out_of_range>(call, message);
    case Failure::kTypeError:
      return expect_throw_message<msgpack::type_error>(call, message);
    case Failure::kInsufficientBytes:
      return expect_throw_message<msgpack::insufficient_bytes>(call, message);
    case Failure::kParseError:
      return expect_throw_message<msgpack::parse_error>(call, message);
  }
}

// Each check in the order the reader makes them; where two faults meet, the
// earlier check is the one reported.
TEST(MsgpackFormat, ReaderChecksInOrder) {
  const Entries base = minimal_root();
  const std::string good_data = bin8(raw<float>({0.5f, -2.0f}));
  const std::string max_int = hex("CE 7F FF FF FF");
  // n_clusters equals rows, so the row check passes and the size check is reached. The shape has
  // about 2^62 elements: at 8 bytes each the size passes 2^64, while at 4 bytes it is
  // 18446744056529682436 and just fits, so only the comparison with the real 8 bytes fails.
  const Entries huge = with(with(base, "clustering", map_of({{"n_clusters", max_int}})),
                            "cluster_centers", centers_map(max_int, max_int, good_data));
  // Several rows hold two faults on purpose, and moving a check in the reader changes their
  // message. "zero rows" also has a string as data, yet the dimensions are reported. The
  // "truncated" row cuts after 20 bytes, exactly where the embedding entry ends (1 header byte, 10
  // for the key, 9 for the value), and still fails because the header promises five entries. A
  // float is refused for n_clusters even when whole: CA 41 00 00 00 is 8.0.
  const struct {
    const char* name;
    std::string bytes;
    Failure failure;
    const char* message;
  } cases[] = {
      {"empty input", "", Failure::kInsufficientBytes, "insufficient bytes"},
      {"truncated", map_of(base).substr(0, 20), Failure::kInsufficientBytes, "insufficient bytes"},
      {"reserved byte", hex("C1"), Failure::kParseError, "parse error"},
      {"root not a map", "{\"version\": 1}", Failure::kTypeError, "std::bad_cast"},
      {"version not a string", map_of(with(base, "version", hex("01"))), Failure::kTypeError,
       "std::bad_cast"},
      {"no embedding", map_of(without(base, "embedding")), Failure::kOutOfRange, "map::at"},
      {"embedding not a map", map_of(with(base, "embedding", str("m"))), Failure::kTypeError,
       "std::bad_cast"},
      {"no model", map_of(with(base, "embedding", map_of({}))), Failure::kOutOfRange, "map::at"},
      {"trust_remote_code an int",
       map_of(with(base, "embedding",
                   map_of({{"model", str("m")}, {"trust_remote_code", hex("01")}}))),
       Failure::kTypeError, "std::bad_cast"},
      {"n_clusters a float",
       map_of(with(base, "clustering", map_of({{"n_clusters", hex("CA 41 00 00 00")}}))),
       Failure::kTypeError, "std::bad_cast"},
      {"n_clusters beyond int32",
       map_of(with(base, "clustering", map_of({{"n_clusters", hex("CE 80 00 00 00")}}))),
       Failure::kTypeError, "std::bad_cast"},
      {"no routing although its keys have defaults", map_of(without(base, "routing")),
       Failure::kOutOfRange, "map::at"},
      {"models before cluster_centers", map_of(without(without(base, "models"), "cluster_centers")),
       Failure::kOutOfRange, "map::at"},
      {"model without error_rates",
       map_of(with(base, "models",
                   hex("91") + map_of({{"model_id", str("a")},
                                       {"cost_per_1m_input_tokens", f32(1.0f)},
                                       {"cost_per_1m_output_tokens", f32(1.0f)}}))),
       Failure::kOutOfRange, "map::at"},
      {"metrics not a map", map_of(with(base, "metrics", hex("90"))), Failure::kTypeError,
       "std::bad_cast"},
      {"nil metric", map_of(with(base, "metrics", map_of({{"inertia", hex("C0")}}))),
       Failure::kTypeError, "std::bad_cast"},
      {"no cluster_centers", map_of(without(base, "cluster_centers")), Failure::kInvalidArgument,
       "Missing required field: cluster_centers"},
      {"cluster_centers not a map", map_of(with(base, "cluster_centers", hex("90"))),
       Failure::kTypeError, "std::bad_cast"},
      {"no data, before the dimensions",
       map_of(with(base, "cluster_centers", map_of({{"rows", hex("00")}, {"cols", hex("00")}}))),
       Failure::kInvalidArgument, "cluster_centers must contain rows, cols, and data fields"},
      {"rows a float",
       map_of(with(base, "cluster_centers", centers_map(f32(1.0f), hex("02"), good_data))),
       Failure::kTypeError, "std::bad_cast"},
      {"zero rows, before the data kind",
       map_of(with(base, "cluster_centers", centers_map(hex("00"), hex("02"), str("x")))),
       Failure::kInvalidArgument, "cluster_centers dimensions must be positive: rows=0, cols=2"},
      {"negative cols",
       map_of(with(base, "cluster_centers", centers_map(hex("01"), hex("FF"), good_data))),
       Failure::kInvalidArgument, "cluster_centers dimensions must be positive: rows=1, cols=-1"},
      {"rows against n_clusters, before the data kind",
       map_of(with(base, "cluster_centers", centers_map(hex("02"), hex("02"), str("x")))),
       Failure::kInvalidArgument, "cluster_centers rows (2) does not match n_clusters (1)"},
      {"data a string",
       map_of(with(base, "cluster_centers", centers_map(hex("01"), hex("02"), str("x")))),
       Failure::kInvalidArgument, "cluster_centers data must be BIN type"},
      {"byte count beyond 64 bits for doubles",
       map_of(with(huge, "embedding", map_of({{"model", str("m")}, {"dtype", str("float64")}}))),
       Failure::kInvalidArgument,
       "cluster_centers dimensions too large: 2147483647x2147483647 would overflow"},
      {"the same shape fits 64 bits for floats", map_of(huge), Failure::kInvalidArgument,
       "cluster_centers data size mismatch: expected 18446744056529682436 bytes, got 8"},
      {"float payload under dtype float64",
       map_of(with(base, "embedding", map_of({{"model", str("m")}, {"dtype", str("float64")}}))),
       Failure::kInvalidArgument, "cluster_centers data size mismatch: expected 16 bytes, got 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read_failure(c.bytes, c.failure, c.message);
  }
}

// Reading checks the structure and the size of the centers, not whether the values make sense. A
// caller must run validate() to learn that the dtype is unsupported.
TEST(MsgpackFormat, ReaderDoesNotValidate) {
  SolvaneCheckpoint checkpoint = testing::example_checkpoint();
  checkpoint.embedding.dtype = "float16";
  checkpoint.models[0].error_rates = {2.0f};
  checkpoint.models[1].cost_per_1m_output_tokens = -1.0f;
  const SolvaneCheckpoint loaded = read(checkpoint.to_msgpack_bytes());
  expect_same_checkpoint(loaded, checkpoint);
  expect_throw_message<std::invalid_argument>(
      [&] { loaded.validate(); }, "dtype must be 'float32' or 'float64', got 'float16'");

  // Float centers under dtype float64 write without complaint but do not read.
  checkpoint = testing::example_checkpoint();
  // The writer stores the 4 float elements as 16 bytes and does not compare them with the dtype.
  // The reader trusts the dtype for the element size and expects 4 * 8 = 32 bytes.
  checkpoint.embedding.dtype = "float64";
  const std::string bytes = checkpoint.to_msgpack_bytes();
  expect_throw_message<std::invalid_argument>(
      [&] { read(bytes); }, "cluster_centers data size mismatch: expected 32 bytes, got 16");
}

TEST(MsgpackFormat, PayloadBeyondBinLimitIsRefused) {
  SolvaneCheckpoint checkpoint = testing::example_checkpoint();
  // 2^30 floats are 2^32 bytes, one more than a bin header can hold. Only the
  // shape is set: the writer must refuse before touching the storage.
  Matrix<float> shape_only;
  shape_only.rows = std::size_t{1} << 15;
  shape_only.cols = std::size_t{1} << 15;
  checkpoint.cluster_centers = std::move(shape_only);
  expect_throw_message<std::overflow_error>([&] { (void)checkpoint.to_msgpack_bytes(); },
                                            "Matrix data size exceeds uint32_t max for msgpack");
  Matrix<double> wide_shape;
  // For doubles the limit is reached with half as many elements: 2^29 * 8 is again 2^32 bytes.
  // This shows that the writer's check counts bytes and not elements.
  wide_shape.rows = std::size_t{1} << 29;
  wide_shape.cols = 1;
  checkpoint.cluster_centers = std::move(wide_shape);
  expect_throw_message<std::overflow_error>([&] { (void)checkpoint.to_msgpack_bytes(); },
                                            "Matrix data size exceeds uint32_t max for msgpack");
}

}  // namespace
}  // namespace solvane
