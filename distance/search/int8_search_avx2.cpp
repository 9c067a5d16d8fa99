// The int8 kernels with AVX2. The first stage multiplies with
// _mm256_maddubs_epi16, which takes one unsigned and one signed byte and adds
// adjacent products into int16 with saturation: the query is quantised to
// 63 levels and fed as xq + 64 in [1, 127], so a pair of products is at most
// 2 * 127 * 127 = 32258 and never saturates; _mm256_madd_epi16 with ones adds
// the pairs into int32, and 64 * sum cq_j comes off per center. The dots
// are exact, as VNNI's are (distance/search/certified_prefilter.md, section 10).

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "distance/search/int8_search.h"

// Only these functions use AVX2; the prefilter takes this kernel set only
// where is_int8_kernel_supported() holds, so no global -m flag is needed.
#define SOLVANE_INT8_TARGET __attribute__((target("avx2")))

namespace solvane {

namespace {

constexpr QueryFormat kFormat = kQuery7Bit;
// Centers per register: eight int32 lanes, half of a 64-byte panel.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kBlockHalves = 2 * Int8Centers::kBlockPanels;

SOLVANE_INT8_TARGET __m256i lane_numbers() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }

// Lanes below n (of eight 32-bit lanes) set.
SOLVANE_INT8_TARGET __m256i tail_mask32(std::size_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<std::size_t>(n, 8))),
                            lane_numbers());
}
// Lanes below n (of four 64-bit lanes) set.
SOLVANE_INT8_TARGET __m256i tail_mask64(std::size_t n) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(std::min<std::size_t>(n, 4))),
                            _mm256_setr_epi64x(0, 1, 2, 3));
}

// Eight floats (four doubles) from x, n of them real: a plain load inside
// the vector, a masked one (lanes from n on are 0) at its end.
SOLVANE_INT8_TARGET __m256 load_floats(const float* x, std::size_t n) {
  return n >= kLanes ? _mm256_loadu_ps(x) : _mm256_maskload_ps(x, tail_mask32(n));
}
SOLVANE_INT8_TARGET __m256d load_doubles(const double* x, std::size_t n) {
  return n >= 4 ? _mm256_loadu_pd(x) : _mm256_maskload_pd(x, tail_mask64(n));
}

SOLVANE_INT8_TARGET __m256i clamp_levels(__m256i level, int levels) {
  return _mm256_min_epi32(_mm256_max_epi32(level, _mm256_set1_epi32(-levels)),
                          _mm256_set1_epi32(levels));
}

// Stores the low byte of each of the first n (at most 8) int32 lanes.
SOLVANE_INT8_TARGET void store_low_bytes(std::uint8_t* out, __m256i v, std::size_t n) {
  const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i bytes =
      _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pick), _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
  const auto eight = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(bytes)));
  // A constant length outside the tail, so the copy is one store.
  if (n >= 8) {
    std::memcpy(out, &eight, 8);
  } else {
    std::memcpy(out, &eight, n);
  }
}

// Up to eight bytes from `in` (n of them), widened to int32, minus `bias`;
// lanes from n on are 0.
SOLVANE_INT8_TARGET __m256i load_levels(const std::uint8_t* in, std::size_t n, int bias) {
  std::uint64_t eight = 0;
  if (n >= 8) {
    std::memcpy(&eight, in, 8);
  } else {
    std::memcpy(&eight, in, n);
  }
  const __m256i bytes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(eight)));
  return _mm256_and_si256(_mm256_sub_epi32(bytes, _mm256_set1_epi32(bias)), tail_mask32(n));
}

SOLVANE_INT8_TARGET __m256d low_half(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
SOLVANE_INT8_TARGET __m256d high_half(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
SOLVANE_INT8_TARGET __m256d low_half(__m256i v) {
  return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
}
SOLVANE_INT8_TARGET __m256d high_half(__m256i v) {
  return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
}

SOLVANE_INT8_TARGET double reduce_add(__m256d v) {
  const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}
SOLVANE_INT8_TARGET float reduce_min(__m256 v) {
  __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_min_ps(m, _mm_movehl_ps(m, m));
  m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}
SOLVANE_INT8_TARGET std::int32_t reduce_max(__m256i v) {
  __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

// ---------------------------------------------------------------- the query

SOLVANE_INT8_TARGET bool quantise_query_float(const float* x, std::size_t dim, std::size_t n_groups,
                                              std::uint8_t* unsigned_query, Int8Query* query) {
  // The largest magnitude by its bits: for non-negative floats the integer
  // order is the value order, and every NaN and infinity lies above the
  // largest finite value.
  __m256i max_bits = _mm256_setzero_si256();
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  for (std::size_t i = 0; i < dim; i += kLanes) {
    const __m256i bits = _mm256_castps_si256(load_floats(x + i, dim - i));
    max_bits = _mm256_max_epi32(max_bits, _mm256_and_si256(bits, magnitude));
  }
  const std::int32_t top = reduce_max(max_bits);
  float max_abs;
  std::memcpy(&max_abs, &top, 4);
  if (top > 0x7F7FFFFF || !in_prefilter_domain(max_abs)) return false;

  const float scale = max_abs / static_cast<float>(kFormat.levels);
  const __m256 inverse =
      _mm256_set1_ps(max_abs == 0.0f ? 0.0f : static_cast<float>(kFormat.levels) / max_abs);
  const __m256d scale_d = _mm256_set1_pd(scale);
  const __m256i bias = _mm256_set1_epi32(kFormat.bias);
  __m256d squares_lo = _mm256_setzero_pd(), squares_hi = _mm256_setzero_pd();
  __m256d residuals_lo = _mm256_setzero_pd(), residuals_hi = _mm256_setzero_pd();
  for (std::size_t i = 0; i < dim; i += kLanes) {
    const __m256 v = load_floats(x + i, dim - i);
    const __m256i level =
        clamp_levels(_mm256_cvtps_epi32(_mm256_mul_ps(v, inverse)), kFormat.levels);
    store_low_bytes(unsigned_query + i, _mm256_add_epi32(level, bias), dim - i);
    const __m256d v_lo = low_half(v), v_hi = high_half(v);
    // Exact in double (see quantise_center in int8_centers.cpp).
    const __m256d r_lo = _mm256_sub_pd(v_lo, _mm256_mul_pd(scale_d, low_half(level)));
    const __m256d r_hi = _mm256_sub_pd(v_hi, _mm256_mul_pd(scale_d, high_half(level)));
    squares_lo = _mm256_add_pd(squares_lo, _mm256_mul_pd(v_lo, v_lo));
    squares_hi = _mm256_add_pd(squares_hi, _mm256_mul_pd(v_hi, v_hi));
    residuals_lo = _mm256_add_pd(residuals_lo, _mm256_mul_pd(r_lo, r_lo));
    residuals_hi = _mm256_add_pd(residuals_hi, _mm256_mul_pd(r_hi, r_hi));
  }
  std::fill(unsigned_query + dim, unsigned_query + 4 * n_groups,
            static_cast<std::uint8_t>(kFormat.bias));
  const double sum_squares = reduce_add(_mm256_add_pd(squares_lo, squares_hi));
  query->scale = scale;
  query->squared_norm = static_cast<float>(sum_squares);
  query->norm = norm_upper_bound(sum_squares, dim);
  query->residual = norm_upper_bound(reduce_add(_mm256_add_pd(residuals_lo, residuals_hi)), dim);
  return true;
}

// The levels of four doubles, as four int32 lanes.
SOLVANE_INT8_TARGET __m128i double_levels(__m256d v, int levels) {
  return _mm_min_epi32(_mm_max_epi32(_mm256_cvtpd_epi32(v), _mm_set1_epi32(-levels)),
                       _mm_set1_epi32(levels));
}

// Stores the low byte of each of the first n (at most 4) int32 lanes.
SOLVANE_INT8_TARGET void store_low_bytes(std::uint8_t* out, __m128i v, std::size_t n) {
  const __m128i pick = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(v, pick)));
  if (n >= 4) {
    std::memcpy(out, &four, 4);
  } else {
    std::memcpy(out, &four, n);
  }
}

SOLVANE_INT8_TARGET bool quantise_query_double(const double* x, std::size_t dim,
                                               std::size_t n_groups, std::uint8_t* unsigned_query,
                                               Int8Query* query) {
  // Non-finite values by their bits (AVX2 has no 64-bit integer max), the
  // largest magnitude by value.
  const __m256i magnitude = _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF);
  const __m256i largest_finite = _mm256_set1_epi64x(0x7FEFFFFFFFFFFFFF);
  __m256i not_finite = _mm256_setzero_si256();
  __m256d max_abs_v = _mm256_setzero_pd();
  for (std::size_t i = 0; i < dim; i += 4) {
    const __m256i bits =
        _mm256_and_si256(_mm256_castpd_si256(load_doubles(x + i, dim - i)), magnitude);
    not_finite = _mm256_or_si256(not_finite, _mm256_cmpgt_epi64(bits, largest_finite));
    max_abs_v = _mm256_max_pd(max_abs_v, _mm256_castsi256_pd(bits));
  }
  if (_mm256_movemask_pd(_mm256_castsi256_pd(not_finite)) != 0) return false;
  __m128d m = _mm_max_pd(_mm256_castpd256_pd128(max_abs_v), _mm256_extractf128_pd(max_abs_v, 1));
  const double max_abs = _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
  if (!in_prefilter_domain(max_abs)) return false;

  const auto scale = static_cast<float>(max_abs / kFormat.levels);
  const __m256d inverse = _mm256_set1_pd(max_abs == 0.0 ? 0.0 : kFormat.levels / max_abs);
  const __m256d scale_d = _mm256_set1_pd(scale);
  const __m128i bias = _mm_set1_epi32(kFormat.bias);
  __m256d squares = _mm256_setzero_pd(), residuals = _mm256_setzero_pd();
  for (std::size_t i = 0; i < dim; i += 4) {
    const __m256d v = load_doubles(x + i, dim - i);
    const __m128i level = double_levels(_mm256_mul_pd(v, inverse), kFormat.levels);
    store_low_bytes(unsigned_query + i, _mm_add_epi32(level, bias), dim - i);
    // One rounding, relative to the difference itself.
    const __m256d r = _mm256_sub_pd(v, _mm256_mul_pd(scale_d, _mm256_cvtepi32_pd(level)));
    squares = _mm256_add_pd(squares, _mm256_mul_pd(v, v));
    residuals = _mm256_add_pd(residuals, _mm256_mul_pd(r, r));
  }
  std::fill(unsigned_query + dim, unsigned_query + 4 * n_groups,
            static_cast<std::uint8_t>(kFormat.bias));
  const double sum_squares = reduce_add(squares);
  query->scale = scale;
  query->squared_norm = static_cast<float>(sum_squares);
  query->norm = norm_upper_bound(sum_squares, dim);
  query->residual = norm_upper_bound(reduce_add(residuals), dim);
  return true;
}

SOLVANE_INT8_TARGET double quantise_residual_float(const float* x, std::size_t dim,
                                                   std::size_t n_groups, float scale,
                                                   const std::uint8_t* unsigned_query,
                                                   std::uint8_t* unsigned_residual, double) {
  // t / 256 is exact, and stays a normal float inside the domain.
  const float fine = scale * 0x1p-8f;
  const __m256 coarse_scale = _mm256_set1_ps(scale);
  const __m256 inverse = _mm256_set1_ps(scale == 0.0f ? 0.0f : 1.0f / fine);
  const __m256d scale_d = _mm256_set1_pd(scale), fine_d = _mm256_set1_pd(fine);
  const __m256i bias = _mm256_set1_epi32(kFineQuery.bias);
  __m256d residuals_lo = _mm256_setzero_pd(), residuals_hi = _mm256_setzero_pd();
  for (std::size_t i = 0; i < dim; i += kLanes) {
    const __m256 v = load_floats(x + i, dim - i);
    const __m256i level_i = load_levels(unsigned_query + i, dim - i, kFormat.bias);
    const __m256 level = _mm256_cvtepi32_ps(level_i);
    const __m256 left = _mm256_sub_ps(v, _mm256_mul_ps(coarse_scale, level));
    const __m256i fine_level =
        clamp_levels(_mm256_cvtps_epi32(_mm256_mul_ps(left, inverse)), kFineQuery.levels);
    store_low_bytes(unsigned_residual + i, _mm256_add_epi32(fine_level, bias), dim - i);
    // Both subtractions are exact in double: the operands share a power of
    // two no smaller than a quarter ulp of t / 256 and differ by far less
    // than 2^53 of it.
    const __m256d r_lo = _mm256_sub_pd(
        _mm256_sub_pd(low_half(v), _mm256_mul_pd(scale_d, low_half(level_i))),
        _mm256_mul_pd(fine_d, low_half(fine_level)));
    const __m256d r_hi = _mm256_sub_pd(
        _mm256_sub_pd(high_half(v), _mm256_mul_pd(scale_d, high_half(level_i))),
        _mm256_mul_pd(fine_d, high_half(fine_level)));
    residuals_lo = _mm256_add_pd(residuals_lo, _mm256_mul_pd(r_lo, r_lo));
    residuals_hi = _mm256_add_pd(residuals_hi, _mm256_mul_pd(r_hi, r_hi));
  }
  std::fill(unsigned_residual + dim, unsigned_residual + 4 * n_groups,
            static_cast<std::uint8_t>(kFineQuery.bias));
  return norm_upper_bound(reduce_add(_mm256_add_pd(residuals_lo, residuals_hi)), dim);
}

SOLVANE_INT8_TARGET double quantise_residual_double(const double* x, std::size_t dim,
                                                    std::size_t n_groups, float scale,
                                                    const std::uint8_t* unsigned_query,
                                                    std::uint8_t* unsigned_residual,
                                                    double first_residual) {
  const double fine = static_cast<double>(scale) * 0x1p-8;
  const __m256d inverse = _mm256_set1_pd(scale == 0.0f ? 0.0 : 1.0 / fine);
  const __m256d scale_d = _mm256_set1_pd(scale), fine_d = _mm256_set1_pd(fine);
  const __m128i bias = _mm_set1_epi32(kFineQuery.bias);
  __m256d residuals = _mm256_setzero_pd();
  for (std::size_t i = 0; i < dim; i += 4) {
    const __m256d v = load_doubles(x + i, dim - i);
    // Lanes past the end stay 0, so they add nothing to the residual.
    const __m256d level = low_half(load_levels(unsigned_query + i, std::min<std::size_t>(dim - i, 4),
                                               kFormat.bias));
    const __m256d left = _mm256_sub_pd(v, _mm256_mul_pd(scale_d, level));
    const __m128i fine_level = double_levels(_mm256_mul_pd(left, inverse), kFineQuery.levels);
    store_low_bytes(unsigned_residual + i, _mm_add_epi32(fine_level, bias), dim - i);
    const __m256d r = _mm256_sub_pd(left, _mm256_mul_pd(fine_d, _mm256_cvtepi32_pd(fine_level)));
    residuals = _mm256_add_pd(residuals, _mm256_mul_pd(r, r));
  }
  std::fill(unsigned_residual + dim, unsigned_residual + 4 * n_groups,
            static_cast<std::uint8_t>(kFineQuery.bias));
  // `left` is x - t xq rounded once, off by at most 2^-53 of itself: the
  // errors together are at most 2^-53 |x - t xq| <= 2^-53 rho, added here.
  return norm_upper_bound(reduce_add(residuals), dim) + first_residual * 0x1p-52;
}

// ---------------------------------------------------------- the first stage

// Accumulators of one block of centers: per row, one register per half panel.
using BlockDots = __m256i[kFirstStageRows][kBlockHalves];
// The accumulators of one row; tile_dots and block_dots take R rows of them.
using BlockDotRow = __m256i[kBlockHalves];

// The dots of R queries with H half panels of a block (`width` panels wide),
// starting at half h0: R x H independent accumulators, and each register of
// centers loaded serves all R queries. Within a group the halves of a
// block's panels lie one after another, 32 bytes apart.
template <std::size_t R, std::size_t H>
SOLVANE_INT8_TARGET void tile_dots(const FirstStage* rows, const Int8Lanes* block,
                                   std::size_t width, std::size_t h0, std::size_t n_groups,
                                   BlockDotRow* dots) {
  __m256i acc[R][H];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (std::size_t h = 0; h < H; ++h) acc[r][h] = _mm256_setzero_si256();
  }
  const __m256i ones = _mm256_set1_epi16(1);
  // The block's bytes as one array (the panels are contiguous).
  const std::int8_t* group = reinterpret_cast<const std::int8_t*>(block) + 32 * h0;
  const std::size_t group_bytes = width * sizeof(Int8Lanes);
  for (std::size_t g = 0; g < n_groups; ++g, group += group_bytes) {
    __m256i x[R];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      std::int32_t four;
      std::memcpy(&four, rows[r].unsigned_query + 4 * g, 4);
      x[r] = _mm256_set1_epi32(four);
    }
#pragma GCC unroll 8
    for (std::size_t h = 0; h < H; ++h) {
      const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(group + 32 * h));
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) {
        acc[r][h] = _mm256_add_epi32(acc[r][h],
                                     _mm256_madd_epi16(_mm256_maddubs_epi16(x[r], c), ones));
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (std::size_t h = 0; h < H; ++h) dots[r][h0 + h] = acc[r][h];
  }
}

// Halves per pass: one query keeps eight accumulators, several two each.
template <std::size_t R>
constexpr std::size_t kPassHalves = R == 1 ? 8 : 2;

template <std::size_t R>
SOLVANE_INT8_TARGET void block_dots(const FirstStage* rows, const Int8Lanes* block,
                                    std::size_t width, std::size_t n_groups, BlockDotRow* dots) {
  const std::size_t halves = 2 * width;
  for (std::size_t h0 = 0; h0 < halves; h0 += kPassHalves<R>) {
    // A block has an even number of halves.
    const std::size_t n = std::min(kPassHalves<R>, halves - h0);
    if constexpr (kPassHalves<R> == 8) {
      switch (n) {
        case 2: tile_dots<R, 2>(rows, block, width, h0, n_groups, dots); break;
        case 4: tile_dots<R, 4>(rows, block, width, h0, n_groups, dots); break;
        case 6: tile_dots<R, 6>(rows, block, width, h0, n_groups, dots); break;
        default: tile_dots<R, 8>(rows, block, width, h0, n_groups, dots); break;
      }
    } else {
      tile_dots<R, 2>(rows, block, width, h0, n_groups, dots);
    }
  }
}

// One query's per-query values, broadcast.
struct QueryLanes {
  __m256 t, nx, cb, cr, cq, ca;
  __m256 upper;  // smallest upper bound so far, per lane
};

SOLVANE_INT8_TARGET QueryLanes query_lanes(const FirstStage& row) {
  return {_mm256_set1_ps(row.scale),   _mm256_set1_ps(row.squared_norm),
          _mm256_set1_ps(row.error.b), _mm256_set1_ps(row.error.r),
          _mm256_set1_ps(row.error.q), _mm256_set1_ps(row.error.absolute),
          _mm256_set1_ps(std::numeric_limits<float>::infinity())};
}

// The per-center values of the 8 centers from j that every query's bound
// reads, loaded once per half panel for all the queries of a pass.
struct HalfValues {
  __m256i excess;  // the unsigned query's excess: 64 * sum of cq_j
  __m256 scale, squared_norm, residual_norm, quantised_norm;
};

[[gnu::always_inline]] SOLVANE_INT8_TARGET inline HalfValues half_values(
    const Int8Centers& centers, std::size_t j) {
  const __m256i sums =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(centers.level_sum.data() + j));
  return {_mm256_slli_epi32(sums, 6), _mm256_loadu_ps(centers.scale.data() + j),
          _mm256_loadu_ps(centers.squared_norm.data() + j),
          _mm256_loadu_ps(centers.residual_norm.data() + j),
          _mm256_loadu_ps(centers.quantised_norm.data() + j)};
}

// The lower bounds of a half panel's 8 centers (returned) and their upper
// bounds folded into q.upper; `dot` becomes the exact int8 dot I_j.
[[gnu::always_inline]] SOLVANE_INT8_TARGET inline __m256 half_bounds(const HalfValues& c,
                                                                    QueryLanes& q,
                                                                    __m256i& dot) {
  // The same operations, in the same order, as the bound assumes.
  dot = _mm256_sub_epi32(dot, c.excess);
  const __m256 ts = _mm256_mul_ps(q.t, c.scale);
  const __m256 product = _mm256_mul_ps(ts, _mm256_cvtepi32_ps(dot));
  const __m256 norms = _mm256_add_ps(q.nx, c.squared_norm);
  const __m256 approx = _mm256_sub_ps(norms, _mm256_add_ps(product, product));
  const __m256 error = _mm256_add_ps(
      _mm256_add_ps(_mm256_mul_ps(q.cb, norms), _mm256_mul_ps(q.cr, c.residual_norm)),
      _mm256_add_ps(_mm256_mul_ps(q.cq, c.quantised_norm), q.ca));
  // A padding center's upper bound is infinite or NaN; min keeps the second
  // operand when either is NaN.
  q.upper = _mm256_min_ps(_mm256_add_ps(approx, error), q.upper);
  return _mm256_sub_ps(approx, error);
}

// For each 8-bit mask, the lanes it selects in order, four bits each: the
// permutation that packs the kept lanes at the front.
constexpr std::array<std::uint32_t, 256> kCompress = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t mask = 0; mask < 256; ++mask) {
    std::uint32_t packed = 0, kept = 0;
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      if ((mask >> lane & 1u) != 0) packed |= lane << (4 * kept++);
    }
    table[mask] = packed;
  }
  return table;
}();

// Appends the block's centers whose lower bound lies under `threshold`
// without a branch per center: every half stores all eight lanes, the kept
// ones packed at the front, and advances by the number kept (the arrays
// hold kCandidateSlack entries past their capacity). False when they do not
// fit even after dropping earlier ones above the threshold.
[[gnu::always_inline]] SOLVANE_INT8_TARGET inline bool keep_block(
    FirstStage& row, std::size_t first, std::size_t halves, const __m256i* dots, const __m256* lower,
    float threshold) {
  const __m256 limit = _mm256_set1_ps(threshold);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i seven = _mm256_set1_epi32(7);
  Candidates& out = row.out;
  std::size_t& n = row.n_candidates;
  for (std::size_t h = 0; h < halves; ++h) {
    // NaN (a padding center) never compares below the threshold.
    const auto pass =
        static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(lower[h], limit, _CMP_LE_OQ)));
    const auto count = static_cast<std::size_t>(__builtin_popcount(pass));
    if (n + kLanes > out.capacity && n + count > out.capacity) {
      n = keep_candidates_under(out, n, threshold);
      if (n + count > out.capacity) return false;
    }
    const __m256i order = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kCompress[pass])), shifts), seven);
    const __m256i index = _mm256_add_epi32(
        lane_numbers(), _mm256_set1_epi32(static_cast<int>(first + h * kLanes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.index + n),
                        _mm256_permutevar8x32_epi32(index, order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.dot + n),
                        _mm256_permutevar8x32_epi32(dots[h], order));
    _mm256_storeu_ps(out.lower + n, _mm256_permutevar8x32_ps(lower[h], order));
    n += count;
  }
  return true;
}

// The dots of R queries (up to kFirstStageRows), kPassRows at a time: the
// first pass reads the block from memory, the others find it in the core's
// cache, so a block is fetched once for twice the rows a pass can hold.
template <std::size_t R>
SOLVANE_INT8_TARGET void block_dots_in_passes(const FirstStage* rows, const Int8Lanes* block,
                                              std::size_t width, std::size_t n_groups,
                                              BlockDotRow* dots) {
  if constexpr (R <= kPassRows) {
    block_dots<R>(rows, block, width, n_groups, dots);
  } else {
    block_dots<kPassRows>(rows, block, width, n_groups, dots);
    block_dots_in_passes<R - kPassRows>(rows + kPassRows, block, width, n_groups,
                                        dots + kPassRows);
  }
}

template <std::size_t R>
SOLVANE_INT8_TARGET void first_stage_rows(const Int8Centers& centers, const ThresholdRule& rule,
                                          FirstStage* rows) {
  QueryLanes lanes[R];
  bool fits[R];
  RunningThreshold thresholds[R];
  for (std::size_t r = 0; r < R; ++r) {
    thresholds[r] = RunningThreshold(rule);
    lanes[r] = query_lanes(rows[r]);
    rows[r].n_candidates = 0;
    fits[r] = true;
  }
  for (std::size_t b = 0; b < centers.n_blocks(); ++b) {
    const std::size_t halves = 2 * centers.block_panels(b);
    const std::size_t first = b * Int8Centers::kBlockCenters;
    BlockDots dots;
    block_dots_in_passes<R>(rows, centers.block(b), halves / 2, centers.n_groups, dots);
    // Half panel by half panel, so each center value is loaded once for all R rows.
    __m256 lower[R][kBlockHalves];
    for (std::size_t h = 0; h < halves; ++h) {
      const HalfValues values = half_values(centers, first + h * kLanes);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) lower[r][h] = half_bounds(values, lanes[r], dots[r][h]);
    }
    for (std::size_t r = 0; r < R; ++r) {
      if (!fits[r]) continue;
      const float threshold = thresholds[r](reduce_min(lanes[r].upper));
      fits[r] = keep_block(rows[r], first, halves, dots[r], lower[r], threshold);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    rows[r].min_upper = reduce_min(lanes[r].upper);
    rows[r].threshold = thresholds[r](rows[r].min_upper);
    if (!fits[r]) rows[r].n_candidates = rows[r].out.capacity + 1;
  }
}

SOLVANE_INT8_TARGET void first_stage(const Int8Centers& centers, const ThresholdRule& rule,
                                     FirstStage* rows, std::size_t n_rows) {
  switch (n_rows) {
    case 1: return first_stage_rows<1>(centers, rule, rows);
    case 2: return first_stage_rows<2>(centers, rule, rows);
    case 3: return first_stage_rows<3>(centers, rule, rows);
    case 4: return first_stage_rows<4>(centers, rule, rows);
    case 5: return first_stage_rows<5>(centers, rule, rows);
    case 6: return first_stage_rows<6>(centers, rule, rows);
    case 7: return first_stage_rows<7>(centers, rule, rows);
    default: return first_stage_rows<8>(centers, rule, rows);
  }
}

// The residual's bytes reach 255, too large for maddubs: both operands are
// widened to int16 and multiplied with madd (pairs at most 2 * 255 * 127).
SOLVANE_INT8_TARGET std::int32_t row_dot(const std::uint8_t* unsigned_residual,
                                         const std::int8_t* row, std::size_t n_bytes) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 16 <= n_bytes; i += 16) {
    const __m256i u = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(unsigned_residual + i)));
    const __m256i c =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(u, c));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  std::int32_t sum = _mm_cvtsi128_si32(s);
  for (; i < n_bytes; ++i) sum += unsigned_residual[i] * row[i];
  return sum;
}

}  // namespace

constexpr Int8Kernels kAvx2Int8Kernels = {
    Int8Kernel::kAvx2,       kFormat,     &quantise_query_float, &quantise_query_double,
    &quantise_residual_float, &quantise_residual_double, &first_stage, &row_dot};

}  // namespace solvane

#undef SOLVANE_INT8_TARGET
