// The int8 kernels for any x86-64 processor (plain C++ and the baseline's
// SSE2): exact integer dots and the bounds of the vector kernels, operation
// for operation, one center at a time. Processors without AVX2 route with them, and tests and the fuzz
// target run them on every machine, with the query format of either vector
// kernel, so every inequality of the bound is checked everywhere.

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "distance/search/int8_search.h"

namespace solvane {

namespace {

// The largest magnitude of x, NaN when a value is not finite.
template <typename T>
T max_magnitude(const T* x, std::size_t dim) {
  T max_abs = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    const T magnitude = std::fabs(x[i]);
    if (!(magnitude <= std::numeric_limits<T>::max())) return std::numeric_limits<T>::quiet_NaN();
    max_abs = std::max(max_abs, magnitude);
  }
  return max_abs;
}

// The nearest level in [-levels, levels] of v.
template <typename T>
int level_of(T v, int levels) {
  return static_cast<int>(std::clamp(std::nearbyint(v), T(-levels), T(levels)));
}

template <typename T, const QueryFormat& F>
bool quantise_query(const T* x, std::size_t dim, std::size_t n_groups,
                    std::uint8_t* unsigned_query, Int8Query* query) {
  const T max_abs = max_magnitude(x, dim);
  if (!in_prefilter_domain(static_cast<double>(max_abs))) return false;
  const auto levels = static_cast<T>(F.levels);
  const auto scale = static_cast<float>(max_abs / levels);
  const T inverse = max_abs == T(0) ? T(0) : levels / max_abs;
  const auto scale_d = static_cast<double>(scale);
  double squares = 0, residuals = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    const int level = level_of(x[i] * inverse, F.levels);
    unsigned_query[i] = static_cast<std::uint8_t>(level + F.bias);
    const auto v = static_cast<double>(x[i]);
    // Exact for float32 values, one rounding for float64 ones (see
    // quantise_center in int8_centers.cpp).
    const double r = v - scale_d * level;
    squares += v * v;
    residuals += r * r;
  }
  std::fill(unsigned_query + dim, unsigned_query + 4 * n_groups, static_cast<std::uint8_t>(F.bias));
  query->scale = scale;
  query->squared_norm = static_cast<float>(squares);
  query->norm = norm_upper_bound(squares, dim);
  query->residual = norm_upper_bound(residuals, dim);
  return true;
}

// What x - t xq leaves, in the precision of the vector kernels: float32 for
// float32 queries (then exact in double, as the note shows), double for
// float64 ones (one rounding, added to the bound below).
template <typename T, const QueryFormat& F>
double quantise_residual(const T* x, std::size_t dim, std::size_t n_groups, float scale,
                         const std::uint8_t* unsigned_query, std::uint8_t* unsigned_residual,
                         double first_residual) {
  // t / 256 is exact, and stays a normal float inside the domain.
  const float fine = scale * 0x1p-8f;
  const T inverse = scale == 0.0f ? T(0) : T(1) / static_cast<T>(fine);
  const auto scale_d = static_cast<double>(scale), fine_d = static_cast<double>(fine);
  double residuals = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    const int level = unsigned_query[i] - F.bias;
    const T left = x[i] - static_cast<T>(scale) * static_cast<T>(level);
    const int fine_level = level_of(left * inverse, kFineQuery.levels);
    unsigned_residual[i] = static_cast<std::uint8_t>(fine_level + kFineQuery.bias);
    const double r = std::is_same_v<T, float>
                         ? (static_cast<double>(x[i]) - scale_d * level) - fine_d * fine_level
                         : static_cast<double>(left) - fine_d * fine_level;
    residuals += r * r;
  }
  std::fill(unsigned_residual + dim, unsigned_residual + 4 * n_groups,
            static_cast<std::uint8_t>(kFineQuery.bias));
  const double rho2 = norm_upper_bound(residuals, dim);
  // For float64, `left` is off by at most 2^-53 of itself: together at most
  // 2^-53 |x - t xq| <= 2^-53 rho.
  return std::is_same_v<T, float> ? rho2 : rho2 + first_residual * 0x1p-52;
}

// With the baseline's SSE2 (every x86-64 processor has it): both operands
// widened to int16, multiplied and added in pairs into int32 (pairs at most
// 2 * 255 * 127), exact like the scalar sum that finishes the tail.
std::int32_t row_dot(const std::uint8_t* unsigned_query, const std::int8_t* row,
                     std::size_t n_bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  std::size_t i = 0;
  for (; i + 16 <= n_bytes; i += 16) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(unsigned_query + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    // Signed bytes to int16: each byte in the high half, then shifted down.
    const __m128i c_lo = _mm_srai_epi16(_mm_unpacklo_epi8(c, c), 8);
    const __m128i c_hi = _mm_srai_epi16(_mm_unpackhi_epi8(c, c), 8);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(u, zero), c_lo));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(u, zero), c_hi));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  std::int32_t sum = _mm_cvtsi128_si32(acc);
  for (; i < n_bytes; ++i) sum += unsigned_query[i] * row[i];
  return sum;
}

// The first stage of one query, block by block as the vector kernels go.
template <const QueryFormat& F>
void first_stage_row(const Int8Centers& c, const ThresholdRule& rule, FirstStage& row) {
  const ErrorCoefficients& e = row.error;
  Candidates& out = row.out;
  std::size_t n = 0;
  float upper = std::numeric_limits<float>::infinity();
  RunningThreshold running(rule);
  float lower[Int8Centers::kBlockCenters];
  std::int32_t dots[Int8Centers::kBlockCenters];
  for (std::size_t first = 0; first < c.n_centers; first += Int8Centers::kBlockCenters) {
    const std::size_t count = std::min(Int8Centers::kBlockCenters, c.n_centers - first);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t j = first + k;
      // The unsigned query's excess: bias * sum of cq_j.
      const std::int32_t dot =
          row_dot(row.unsigned_query, c.rows.data() + j * c.row_stride(), c.row_stride()) -
          F.bias * c.level_sum[j];
      // The operations of the bound, in its order (see panel_bounds in the
      // vector kernels).
      const float ts = row.scale * c.scale[j];
      const float product = ts * static_cast<float>(dot);
      const float norms = row.squared_norm + c.squared_norm[j];
      const float approx = norms - (product + product);
      const float error = (e.b * norms + e.r * c.residual_norm[j]) +
                          (e.q * c.quantised_norm[j] + e.absolute);
      const float hi = approx + error;
      if (hi < upper) upper = hi;
      lower[k] = approx - error;
      dots[k] = dot;
    }
    const float threshold = running(upper);
    for (std::size_t k = 0; k < count; ++k) {
      if (!(lower[k] <= threshold)) continue;
      if (n == out.capacity) {
        // Earlier blocks kept candidates under looser thresholds.
        n = keep_candidates_under(out, n, threshold);
        if (n == out.capacity) {
          row.n_candidates = out.capacity + 1;
          row.min_upper = upper;
          return;
        }
      }
      out.index[n] = static_cast<std::int32_t>(first + k);
      out.dot[n] = dots[k];
      out.lower[n] = lower[k];
      ++n;
    }
  }
  row.n_candidates = n;
  row.min_upper = upper;
  row.threshold = running(upper);
}

template <const QueryFormat& F>
void first_stage(const Int8Centers& centers, const ThresholdRule& rule, FirstStage* rows,
                 std::size_t n_rows) {
  for (std::size_t r = 0; r < n_rows; ++r) first_stage_row<F>(centers, rule, rows[r]);
}

template <const QueryFormat& F>
constexpr Int8Kernels portable_kernels(Int8Kernel kernel) {
  return {kernel,
          F,
          &quantise_query<float, F>,
          &quantise_query<double, F>,
          &quantise_residual<float, F>,
          &quantise_residual<double, F>,
          &first_stage<F>,
          &row_dot};
}

}  // namespace

std::size_t keep_candidates_under(const Candidates& c, std::size_t n, float threshold) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (c.lower[i] <= threshold) {
      c.index[kept] = c.index[i];
      c.dot[kept] = c.dot[i];
      c.lower[kept] = c.lower[i];
      ++kept;
    }
  }
  return kept;
}

constexpr Int8Kernels kPortableInt8Kernels = portable_kernels<kQuery8Bit>(Int8Kernel::kPortable);
constexpr Int8Kernels kPortable7BitInt8Kernels =
    portable_kernels<kQuery7Bit>(Int8Kernel::kPortable7Bit);

}  // namespace solvane
