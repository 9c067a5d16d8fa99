#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/cpu_cluster_backend.h"
#include "distance/search/int8_search.h"
#include "fuzz/checks.h"

namespace solvane::fuzz {

namespace {

// Hands out the input's bytes in order, then zeros.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t next() {
    return position_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[position_++]) : 0;
  }
  std::size_t below(std::size_t limit) { return next() % limit; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// A value from two bytes, drawn from few magnitudes so that distances often
// tie or differ in the last bits; 0x1p-41 and 0x1p41 lie just past the
// prefilter's domain, whose edges are 2^-40 and 2^40.
float palette_value(std::uint8_t kind, std::uint8_t detail) {
  const auto level = static_cast<float>(static_cast<std::int8_t>(detail));
  switch (kind % 8) {
    case 0:
      return 0.0f;
    case 1:
      return detail % 2 == 0 ? 1.0f : -1.0f;
    case 2:
      return level / 64.0f;
    case 3:
      return level * 0x1p-20f;
    case 4:
      return std::nextafter(1.0f, detail % 2 == 0 ? 2.0f : 0.0f);
    case 5:
      return level * 0x1p32f;
    case 6:
      return detail % 2 == 0 ? 0x1p41f : 0x1p-41f;
    default:
      return level / 127.0f;
  }
}

// A query from the centers: a copy, a midpoint of two (a tie in exact
// arithmetic), a copy one float step away, a scaled midpoint, free values, or
// a midpoint holding a NaN or an infinity.
void make_query(ByteReader& in, const std::vector<float>& centers, std::size_t n_centers,
                std::size_t dim, float* x) {
  const float* a = centers.data() + in.below(n_centers) * dim;
  const float* b = centers.data() + in.below(n_centers) * dim;
  const std::size_t kind = in.below(6);
  for (std::size_t i = 0; i < dim; ++i) {
    x[i] = kind == 0 ? a[i] : kind == 4 ? palette_value(in.next(), in.next()) : (a[i] + b[i]) / 2;
  }
  const std::size_t at = in.below(dim);
  if (kind == 2) x[at] = std::nextafter(a[at], in.next() % 2 == 0 ? 1e30f : -1e30f);
  if (kind == 3) {
    const float scale = std::ldexp(1.0f, static_cast<int>(in.below(96)) - 48);
    for (std::size_t i = 0; i < dim; ++i) x[i] *= scale;
  }
  if (kind == 5) {
    x[at] = in.next() % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                               : std::numeric_limits<float>::infinity();
  }
}

template <typename T>
bool same(const ClusterAssignment<T>& a, const ClusterAssignment<T>& b) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  return a.cluster_id == b.cluster_id &&
         std::bit_cast<Bits>(a.distance) == std::bit_cast<Bits>(b.distance);
}

// The int8 kernel sets to compare: those SOLVANE_FUZZ_INT8_KERNELS names
// (comma-separated, as int8_kernel_name spells them; a long run can give
// one set all its time), else every set this processor runs.
std::vector<Int8Kernel> kernels_to_check() {
  const char* named = std::getenv("SOLVANE_FUZZ_INT8_KERNELS");
  std::vector<std::string_view> names;
  for (std::string_view rest = named == nullptr ? "" : named; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    names.push_back(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  std::vector<Int8Kernel> kernels;
  for (const Int8Kernel kernel : kAllInt8Kernels) {
    const bool chosen = named == nullptr || std::find(names.begin(), names.end(),
                                                      int8_kernel_name(kernel)) != names.end();
    if (chosen && is_int8_kernel_supported(kernel)) kernels.push_back(kernel);
  }
  if (kernels.empty()) {
    std::fprintf(stderr, "SOLVANE_FUZZ_INT8_KERNELS=%s names no int8 kernels that run here\n",
                 named);
    std::abort();
  }
  return kernels;
}

// The prefiltered search of one precision and kernel set against its full scan.
template <typename T>
void compare_searches(const std::vector<float>& centers32, std::size_t n_centers,
                      const std::vector<float>& queries32, std::size_t dim, Int8Kernel kernel) {
  using Backend = CpuClusterBackendT<T>;
  const std::vector<T> centers(centers32.begin(), centers32.end());
  const std::vector<T> queries(queries32.begin(), queries32.end());
  const auto load = [&](Backend backend) {
    backend.load_centers(centers.data(), static_cast<std::int32_t>(n_centers),
                         static_cast<std::int32_t>(dim));
    return backend;
  };
  const Backend prefiltered = load(Backend(Backend::Search::kPrefilter, kernel));
  const Backend full = load(Backend(Backend::Search::kFullScan));
  const std::size_t n_queries = queries.size() / dim;
  std::vector<ClusterAssignment<T>> batch(n_queries), expected(n_queries);
  prefiltered.assign_batch(queries.data(), n_queries, batch.data());
  full.assign_batch(queries.data(), n_queries, expected.data());
  for (std::size_t q = 0; q < n_queries; ++q) {
    const ClusterAssignment<T> single = prefiltered.assign(queries.data() + q * dim);
    if (!same(single, expected[q]) || !same(batch[q], expected[q])) {
      throw Violation{std::string(sizeof(T) == 4 ? "float32" : "float64") + " " +
                      int8_kernel_name(kernel) + " prefiltered search of query " + std::to_string(q) + " found center " +
                      std::to_string(single.cluster_id) + " (batch " +
                      std::to_string(batch[q].cluster_id) + "), the full scan center " +
                      std::to_string(expected[q].cluster_id)};
    }
  }
}

}  // namespace

void check_prefilter(std::string_view bytes) {
  ByteReader in(bytes);
  const std::size_t dim = 1 + in.below(40);
  const std::size_t n_centers = 1 + in.below(80);
  std::vector<float> centers(n_centers * dim);
  for (float& value : centers) value = palette_value(in.next(), in.next());
  // Copies of centers inside the index.
  for (std::size_t copies = in.below(8); copies > 0; --copies) {
    const std::size_t from = in.below(n_centers), to = in.below(n_centers);
    std::copy_n(centers.data() + from * dim, dim, centers.data() + to * dim);
  }
  const std::size_t n_queries = 1 + in.below(16);
  std::vector<float> queries(n_queries * dim);
  for (std::size_t q = 0; q < n_queries; ++q) {
    make_query(in, centers, n_centers, dim, queries.data() + q * dim);
  }
  static const std::vector<Int8Kernel> kernels = kernels_to_check();
  for (const Int8Kernel kernel : kernels) {
    compare_searches<float>(centers, n_centers, queries, dim, kernel);
    compare_searches<double>(centers, n_centers, queries, dim, kernel);
  }
}

}  // namespace solvane::fuzz
