// Writing a checkpoint as MessagePack bytes: maps in a fixed entry order, the
// packer's smallest int and length forms, every float as float 32, and the
// centers as one bin value holding the matrix storage.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <msgpack.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "formats/file_io.h"

namespace solvane {
namespace {

// The bin 32 header holds the payload length in 32 bits.
constexpr std::uint64_t kMaxPayloadBytes = UINT32_MAX;

// The packer appends straight to the output string, so the matrix storage is
// copied once, into the result.
struct StringSink {
  std::string& bytes;
  void write(const char* data, std::size_t size) { bytes.append(data, size); }
};

// Throws std::overflow_error when the payload cannot be described by a bin
// header; returns its byte count otherwise.
template <typename T>
std::uint64_t payload_bytes(const Matrix<T>& centers) {
  if (centers.cols != 0 && centers.rows > kMaxPayloadBytes / sizeof(T) / centers.cols) {
    throw std::overflow_error("Matrix data size exceeds uint32_t max for msgpack");
  }
  return std::uint64_t{centers.rows} * centers.cols * sizeof(T);
}

// An upper bound of the packed size, so that the output grows only once.
// Keys, headers and scalars outside the models, the strings and the payload
// take far less than kFixedBytes; one model's keys and scalars take less than
// kBytesPerModel; every other number or header takes at most 5 bytes.
std::size_t packed_size_bound(const SolvaneCheckpoint& checkpoint, std::uint64_t payload) {
  constexpr std::size_t kFixedBytes = 512;
  constexpr std::size_t kBytesPerModel = 128;
  constexpr std::size_t kBytesPerNumber = 5;
  std::size_t bound = kFixedBytes + static_cast<std::size_t>(payload) + checkpoint.version.size() +
                      checkpoint.embedding.model.size() + checkpoint.embedding.dtype.size() +
                      checkpoint.clustering.algorithm.size() +
                      checkpoint.clustering.normalization.size();
  for (const ModelFeatures& model : checkpoint.models) {
    bound += kBytesPerModel + model.model_id.size() + kBytesPerNumber * model.error_rates.size();
  }
  if (checkpoint.metrics.cluster_sizes) {
    bound += kBytesPerNumber * checkpoint.metrics.cluster_sizes->size();
  }
  return bound;
}

// Appends map headers and entries in this format's forms: keys as fixstr,
// ints in the packer's smallest form, every float as float 32.
class Writer {
 public:
  explicit Writer(std::string& bytes) : sink_{bytes}, packer_(sink_) {}

  void map(std::uint32_t n_entries) { packer_.pack_map(n_entries); }

  void key(std::string_view key) {
    packer_.pack_str(static_cast<std::uint32_t>(key.size()));
    packer_.pack_str_body(key.data(), static_cast<std::uint32_t>(key.size()));
  }

  // Strings of 2^32 bytes or more raise the library's container_size_overflow.
  void entry(std::string_view name, const std::string& value) {
    key(name);
    packer_.pack(value);
  }
  void entry(std::string_view name, bool value) {
    key(name);
    packer_.pack(value);
  }
  void entry(std::string_view name, std::int32_t value) {
    key(name);
    packer_.pack_int32(value);
  }
  void entry(std::string_view name, float value) {
    key(name);
    float32(value);
  }
  void entry(std::string_view name, const std::vector<float>& values) {
    key(name);
    packer_.pack_array(msgpack::checked_get_container_size(values.size()));
    for (const float value : values) float32(value);
  }
  void entry(std::string_view name, const std::vector<std::int32_t>& values) {
    key(name);
    packer_.pack_array(msgpack::checked_get_container_size(values.size()));
    for (const std::int32_t value : values) packer_.pack_int32(value);
  }
  // An absent value is left out, never written as nil.
  template <typename T>
  void entry(std::string_view name, const std::optional<T>& value) {
    if (value) entry(name, *value);
  }
  // A literal would otherwise convert to bool.
  void entry(std::string_view name, const char* value) = delete;

  void array(std::size_t n_elements) {
    packer_.pack_array(msgpack::checked_get_container_size(n_elements));
  }

  void bin(const char* data, std::uint32_t size) {
    packer_.pack_bin(size);
    if (size != 0) packer_.pack_bin_body(data, size);
  }

 private:
  // Written here rather than by the packer: several library versions pack a
  // whole-numbered float as an integer.
  void float32(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const char bytes[5] = {static_cast<char>(0xCA), static_cast<char>(bits >> 24),
                           static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                           static_cast<char>(bits)};
    sink_.write(bytes, sizeof bytes);
  }

  StringSink sink_;
  msgpack::packer<StringSink> packer_;
};

template <typename T>
void write_centers(Writer& writer, const Matrix<T>& centers, std::uint64_t payload) {
  writer.map(3);
  // Dimensions are written as signed 32-bit ints, as the reader reads them.
  writer.entry("rows", static_cast<std::int32_t>(centers.rows));
  writer.entry("cols", static_cast<std::int32_t>(centers.cols));
  writer.key("data");
  writer.bin(reinterpret_cast<const char*>(centers.data.data()),
             static_cast<std::uint32_t>(payload));
}

}  // namespace

std::string SolvaneCheckpoint::to_msgpack_bytes() const {
  // Checked before anything is packed, so an oversized matrix costs nothing.
  const std::uint64_t payload =
      std::visit([](const auto& m) { return payload_bytes(m); }, cluster_centers);

  std::string bytes;
  bytes.reserve(packed_size_bound(*this, payload));
  Writer writer(bytes);
  writer.map(7);
  writer.entry("version", version);

  writer.key("embedding");
  writer.map(3);
  writer.entry("model", embedding.model);
  writer.entry("dtype", embedding.dtype);
  writer.entry("trust_remote_code", embedding.trust_remote_code);

  writer.key("clustering");
  writer.map(6);
  writer.entry("n_clusters", clustering.n_clusters);
  writer.entry("random_state", clustering.random_state);
  writer.entry("max_iter", clustering.max_iter);
  writer.entry("n_init", clustering.n_init);
  writer.entry("algorithm", clustering.algorithm);
  writer.entry("normalization", clustering.normalization);

  writer.key("routing");
  writer.map(2);
  writer.entry("cost_bias_min", routing.cost_bias_min);
  writer.entry("cost_bias_max", routing.cost_bias_max);

  writer.key("models");
  writer.array(models.size());
  for (const ModelFeatures& model : models) {
    writer.map(4);
    writer.entry("model_id", model.model_id);
    writer.entry("cost_per_1m_input_tokens", model.cost_per_1m_input_tokens);
    writer.entry("cost_per_1m_output_tokens", model.cost_per_1m_output_tokens);
    writer.entry("error_rates", model.error_rates);
  }

  writer.key("cluster_centers");
  std::visit([&](const auto& m) { write_centers(writer, m, payload); }, cluster_centers);

  writer.key("metrics");
  writer.map(static_cast<std::uint32_t>(
      metrics.n_samples.has_value() + metrics.cluster_sizes.has_value() +
      metrics.silhouette_score.has_value() + metrics.inertia.has_value()));
  writer.entry("n_samples", metrics.n_samples);
  writer.entry("cluster_sizes", metrics.cluster_sizes);
  writer.entry("silhouette_score", metrics.silhouette_score);
  writer.entry("inertia", metrics.inertia);
  return bytes;
}

void SolvaneCheckpoint::to_msgpack_file(const std::string& path) const {
  // Packed before the file is opened: a checkpoint that cannot be packed
  // leaves the file system untouched.
  const std::string bytes = to_msgpack_bytes();
  write_file(path, bytes,
             {"Failed to open msgpack file for writing: {}", "Failed to write msgpack file: {}"});
}

}  // namespace solvane
