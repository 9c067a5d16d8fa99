#pragma once

#include <cstddef>
#include <cstdint>

#include "distance/search/int8_centers.h"
#include "distance/search/kernel_variant.h"
#include "distance/search/prefilter_bounds.h"

namespace solvane {

// The int8 kernels of the certified prefilter, one set per instruction set.
// Every set computes the same exact integer dots and evaluates the same
// bounds (distance/search/certified_prefilter.md); they differ in how the
// query is quantised (QueryFormat) and in the instructions. The portable
// sets run on any x86-64 processor, so tests and the fuzz target check every
// inequality of the bound on every machine; the others only where
// is_int8_kernel_supported() holds.
enum class Int8Kernel : std::uint8_t {
  kPortable,      // scalar, 8-bit query: the arithmetic of the VNNI kernel
  kPortable7Bit,  // scalar, 7-bit query: the arithmetic of the AVX2 kernel
  kAvx2,          // AVX2 maddubs / madd, 7-bit query
  kAvx512Vnni,    // AVX-512 VNNI dpbusd, 8-bit query
};
inline constexpr Int8Kernel kAllInt8Kernels[] = {Int8Kernel::kPortable, Int8Kernel::kPortable7Bit,
                                                 Int8Kernel::kAvx2, Int8Kernel::kAvx512Vnni};

// "portable", "portable-7bit", "avx2" or "avx512-vnni".
const char* int8_kernel_name(Int8Kernel kernel);

// Whether this processor and operating system (and SOLVANE_DISABLE_CPU_FEATURES)
// let `kernel` run.
bool is_int8_kernel_supported(Int8Kernel kernel);

// The kernels for the widest multi-center variant a processor runs and
// whether it has the AVX-512 int8 dot (BW and VNNI): AVX-512 VNNI where both
// hold, else AVX2 (processors with AVX-512 but without VNNI included), else
// the portable ones with the 8-bit query.
Int8Kernel int8_kernel_for(KernelVariant variant, bool avx512_int8_dot);

// int8_kernel_for this processor, detected once per process.
Int8Kernel detect_int8_kernel();

// How a kernel stores the quantised query: levels xq in [-levels, levels],
// one unsigned byte xq + bias each (the dot instructions take one unsigned
// operand). The residual of the second stage is always stored as kFineQuery.
struct QueryFormat {
  int levels;
  int bias;
};
inline constexpr QueryFormat kQuery8Bit{127, 128};
inline constexpr QueryFormat kQuery7Bit{63, 64};
inline constexpr QueryFormat kFineQuery = kQuery8Bit;

// A query quantised to int8 with one scale t: x^ = t * xq, t = max|x| / levels.
struct Int8Query {
  float scale = 0;         // t
  float squared_norm = 0;  // |x|^2, summed in double, rounded to float
  double norm = 0;         // >= |x|
  double residual = 0;     // rho >= |x - x^|
};

// The survivors of a pass, in increasing center order.
struct Candidates {
  std::int32_t* index;
  std::int32_t* dot;  // the exact int8 dot of the first stage
  float* lower;       // lo_j, the rounded D~_j - E_j
  std::size_t capacity;
};

// Entries a kernel may write past `capacity` (it stores whole registers and
// advances by the number kept); scratch arrays hold capacity + this.
inline constexpr std::size_t kCandidateSlack = 16;

// Keeps the first n candidates whose lower bound lies under `threshold`, in
// order, at the front; returns how many.
std::size_t keep_candidates_under(const Candidates& c, std::size_t n, float threshold);

// One query's first stage: what it reads and what it leaves.
struct FirstStage {
  const std::uint8_t* unsigned_query = nullptr;  // from quantise_query
  float scale = 0;                               // t
  float squared_norm = 0;                        // |x|^2 as a float
  ErrorCoefficients error;
  Candidates out{};
  // Set by first_stage: the number of candidates (out.capacity + 1 when they
  // did not fit), the smallest upper bound over all centers and, when they
  // fit, the rule's threshold of that bound.
  std::size_t n_candidates = 0;
  float min_upper = 0;
  float threshold = 0;
};

// Queries whose first stages run together: each block of centers, once
// loaded, serves all of them, kPassRows at a time (the accumulators of more
// would not fit the registers).
inline constexpr std::size_t kPassRows = 4;
inline constexpr std::size_t kFirstStageRows = 2 * kPassRows;

// One kernel set.
struct Int8Kernels {
  Int8Kernel kernel;
  QueryFormat format;
  // Quantises `x` (dim values) into `unsigned_query` (4 * n_groups bytes,
  // xq + bias, padding bias) and fills `query`; false when a value is not
  // finite or the largest magnitude lies outside the domain.
  bool (*quantise_float)(const float* x, std::size_t dim, std::size_t n_groups,
                         std::uint8_t* unsigned_query, Int8Query* query);
  bool (*quantise_double)(const double* x, std::size_t dim, std::size_t n_groups,
                          std::uint8_t* unsigned_query, Int8Query* query);
  // Quantises what the first quantisation left, x - t xq, with the scale
  // t / 256 into `unsigned_residual` (kFineQuery) and returns
  // rho2 >= |x - t xq - (t / 256) xq2|. `first_residual` is query.residual.
  double (*residual_float)(const float* x, std::size_t dim, std::size_t n_groups, float scale,
                           const std::uint8_t* unsigned_query, std::uint8_t* unsigned_residual,
                           double first_residual);
  double (*residual_double)(const double* x, std::size_t dim, std::size_t n_groups, float scale,
                            const std::uint8_t* unsigned_query, std::uint8_t* unsigned_residual,
                            double first_residual);
  // The first stage of n_rows (1 to kFirstStageRows) queries over every
  // center: keeps, for each query, the centers whose lower bound lies under
  // the threshold of the smallest upper bound seen up to their block.
  void (*first_stage)(const Int8Centers& centers, const ThresholdRule& rule, FirstStage* rows,
                      std::size_t n_rows);
  // The exact int32 dot of an unsigned residual (kFineQuery) and one
  // center's int8 row, both n_bytes long (a multiple of 4), before the
  // bias is taken off.
  std::int32_t (*row_dot)(const std::uint8_t* unsigned_residual, const std::int8_t* row,
                          std::size_t n_bytes);
};

// The kernel set's quantisers picked by the query's precision, so code
// templated on it calls one name.
inline bool quantise_query(const Int8Kernels& k, const float* x, std::size_t dim,
                           std::size_t n_groups, std::uint8_t* unsigned_query, Int8Query* query) {
  return k.quantise_float(x, dim, n_groups, unsigned_query, query);
}
inline bool quantise_query(const Int8Kernels& k, const double* x, std::size_t dim,
                           std::size_t n_groups, std::uint8_t* unsigned_query, Int8Query* query) {
  return k.quantise_double(x, dim, n_groups, unsigned_query, query);
}
inline double quantise_residual(const Int8Kernels& k, const float* x, std::size_t dim,
                                std::size_t n_groups, float scale,
                                const std::uint8_t* unsigned_query,
                                std::uint8_t* unsigned_residual, double first_residual) {
  return k.residual_float(x, dim, n_groups, scale, unsigned_query, unsigned_residual,
                          first_residual);
}
inline double quantise_residual(const Int8Kernels& k, const double* x, std::size_t dim,
                                std::size_t n_groups, float scale,
                                const std::uint8_t* unsigned_query,
                                std::uint8_t* unsigned_residual, double first_residual) {
  return k.residual_double(x, dim, n_groups, scale, unsigned_query, unsigned_residual,
                           first_residual);
}

// The kernel set of `kernel`; the caller checks that it runs here.
const Int8Kernels& int8_kernels(Int8Kernel kernel);

// Defined in each kernel's own source.
extern const Int8Kernels kPortableInt8Kernels;
extern const Int8Kernels kPortable7BitInt8Kernels;
extern const Int8Kernels kAvx2Int8Kernels;
extern const Int8Kernels kAvx512VnniInt8Kernels;

}  // namespace solvane
