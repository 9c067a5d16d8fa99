#include "distance/search/int8_search.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "distance/search/avx512_intrinsics.h"

// Only these functions use AVX-512 (F, BW and VNNI); the prefilter takes this
// kernel set only where is_int8_kernel_supported() holds, so no global -m flag
// is needed.
#define SOLVANE_INT8_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni")))

namespace solvane {

namespace {

constexpr std::size_t kLanes = 16;

SOLVANE_INT8_TARGET __mmask16 tail_mask(std::size_t n) {
  return n >= kLanes ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

// Squares and sums 16 float values in double, two halves of eight.
SOLVANE_INT8_TARGET __m512d add_squares(__m512d sum, __m512d lo, __m512d hi) {
  return _mm512_add_pd(_mm512_add_pd(sum, _mm512_mul_pd(lo, lo)), _mm512_mul_pd(hi, hi));
}

SOLVANE_INT8_TARGET __m512d low_half(__m512 v) {
  return _mm512_cvtps_pd(_mm512_castps512_ps256(v));
}
SOLVANE_INT8_TARGET __m512d high_half(__m512 v) {
  return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// Rounds v to the nearest integer level in [-127, 127] and stores level + 128
// as bytes for the lanes in `mask`.
SOLVANE_INT8_TARGET __m512i store_levels(std::uint8_t* out, __m512 v, __mmask16 mask) {
  const __m512i level = _mm512_min_epi32(_mm512_max_epi32(_mm512_cvtps_epi32(v),
                                                          _mm512_set1_epi32(-127)),
                                         _mm512_set1_epi32(127));
  _mm512_mask_cvtepi32_storeu_epi8(out, mask, _mm512_add_epi32(level, _mm512_set1_epi32(128)));
  return level;
}

SOLVANE_INT8_TARGET __m512i load_levels(const std::uint8_t* in, __mmask16 mask) {
  const __m512i bytes =
      _mm512_cvtepu8_epi32(_mm512_castsi512_si128(_mm512_maskz_loadu_epi8(mask, in)));
  // Lanes past the end stay 0, so they add nothing to the residual.
  return _mm512_maskz_sub_epi32(mask, bytes, _mm512_set1_epi32(128));
}

// Accumulators of one block of centers: per row, one register per panel.
using BlockDots = __m512i[kFirstStageRows][Int8Centers::kBlockPanels];
// The accumulators of one row; tile_dots and block_dots take R rows of them.
using BlockDotRow = __m512i[Int8Centers::kBlockPanels];

// The dots of R queries with P panels of a block (`width` panels wide),
// starting at panel p0: R x P independent accumulators, so the additions
// overlap, and each panel register loaded serves all R queries.
template <std::size_t R, std::size_t P>
SOLVANE_INT8_TARGET void tile_dots(const FirstStage* rows, const Int8Lanes* block,
                                   std::size_t width, std::size_t p0, std::size_t n_groups,
                                   BlockDotRow* dots) {
  __m512i acc[R][P];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (std::size_t p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_si512();
  }
  const Int8Lanes* group = block + p0;
  for (std::size_t g = 0; g < n_groups; ++g, group += width) {
    __m512i x[R];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      std::int32_t four;
      std::memcpy(&four, rows[r].unsigned_query + 4 * g, 4);
      x[r] = _mm512_set1_epi32(four);
    }
#pragma GCC unroll 8
    for (std::size_t p = 0; p < P; ++p) {
      const __m512i c = _mm512_load_si512(group[p].values);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) acc[r][p] = _mm512_dpbusd_epi32(acc[r][p], x[r], c);
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (std::size_t p = 0; p < P; ++p) dots[r][p0 + p] = acc[r][p];
  }
}

// Panels per pass: one query keeps eight accumulators, several keep four each.
template <std::size_t R>
constexpr std::size_t kPassPanels = R == 1 ? 8 : 4;

template <std::size_t R>
SOLVANE_INT8_TARGET void block_dots(const FirstStage* rows, const Int8Lanes* block,
                                    std::size_t width, std::size_t n_groups, BlockDotRow* dots) {
  for (std::size_t p0 = 0; p0 < width; p0 += kPassPanels<R>) {
    const std::size_t n = std::min(kPassPanels<R>, width - p0);
    switch (n) {
      case 1: tile_dots<R, 1>(rows, block, width, p0, n_groups, dots); break;
      case 2: tile_dots<R, 2>(rows, block, width, p0, n_groups, dots); break;
      case 3: tile_dots<R, 3>(rows, block, width, p0, n_groups, dots); break;
      default:
        if constexpr (kPassPanels<R> == 8) {
          switch (n) {
            case 4: tile_dots<R, 4>(rows, block, width, p0, n_groups, dots); break;
            case 5: tile_dots<R, 5>(rows, block, width, p0, n_groups, dots); break;
            case 6: tile_dots<R, 6>(rows, block, width, p0, n_groups, dots); break;
            case 7: tile_dots<R, 7>(rows, block, width, p0, n_groups, dots); break;
            default: tile_dots<R, 8>(rows, block, width, p0, n_groups, dots); break;
          }
        } else {
          tile_dots<R, 4>(rows, block, width, p0, n_groups, dots);
        }
    }
  }
}

// One query's per-query values, broadcast.
struct QueryLanes {
  __m512 t, nx, cb, cr, cq, ca;
  __m512 upper;  // smallest upper bound so far, per lane
};

SOLVANE_INT8_TARGET QueryLanes query_lanes(const FirstStage& row) {
  return {_mm512_set1_ps(row.scale),   _mm512_set1_ps(row.squared_norm),
          _mm512_set1_ps(row.error.b), _mm512_set1_ps(row.error.r),
          _mm512_set1_ps(row.error.q), _mm512_set1_ps(row.error.absolute),
          _mm512_set1_ps(std::numeric_limits<float>::infinity())};
}

// The per-center values of the 16 centers from j that every query's bound
// reads, loaded once per panel for all the queries of a pass.
struct PanelValues {
  __m512i excess;  // the unsigned query's excess: 128 * sum of cq_j
  __m512 scale, squared_norm, residual_norm, quantised_norm;
};

[[gnu::always_inline]] SOLVANE_INT8_TARGET inline PanelValues panel_values(
    const Int8Centers& centers, std::size_t j) {
  return {_mm512_slli_epi32(_mm512_loadu_si512(centers.level_sum.data() + j), 7),
          _mm512_loadu_ps(centers.scale.data() + j), _mm512_loadu_ps(centers.squared_norm.data() + j),
          _mm512_loadu_ps(centers.residual_norm.data() + j),
          _mm512_loadu_ps(centers.quantised_norm.data() + j)};
}

// The lower bounds of a panel's 16 centers (returned) and their upper
// bounds folded into q.upper; `dot` becomes the exact int8 dot I_j.
[[gnu::always_inline]] SOLVANE_INT8_TARGET inline __m512 panel_bounds(const PanelValues& c,
                                                                     QueryLanes& q,
                                                                     __m512i& dot) {
  // The same operations, in the same order, as the bound assumes (and as
  // the second stage repeats for one center).
  dot = _mm512_sub_epi32(dot, c.excess);
  const __m512 ts = _mm512_mul_ps(q.t, c.scale);
  const __m512 product = _mm512_mul_ps(ts, _mm512_cvtepi32_ps(dot));
  const __m512 norms = _mm512_add_ps(q.nx, c.squared_norm);
  const __m512 approx = _mm512_sub_ps(norms, _mm512_add_ps(product, product));
  const __m512 error = _mm512_add_ps(
      _mm512_add_ps(_mm512_mul_ps(q.cb, norms), _mm512_mul_ps(q.cr, c.residual_norm)),
      _mm512_add_ps(_mm512_mul_ps(q.cq, c.quantised_norm), q.ca));
  // A padding center's upper bound is infinite or NaN; min keeps the second
  // operand when either is NaN.
  q.upper = _mm512_min_ps(_mm512_add_ps(approx, error), q.upper);
  return _mm512_sub_ps(approx, error);
}

// Appends the block's centers whose lower bound lies under `threshold`;
// false when they do not fit even after dropping earlier ones above it.
[[gnu::always_inline]] SOLVANE_INT8_TARGET inline bool keep_block(
    FirstStage& row, std::size_t first, std::size_t width, const __m512i* dots, const __m512* lower,
    float threshold) {
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512 limit = _mm512_set1_ps(threshold);
  Candidates& out = row.out;
  std::size_t& n = row.n_candidates;
  for (std::size_t p = 0; p < width; ++p) {
    // NaN (a padding center) never compares below the threshold.
    const __mmask16 pass = _mm512_cmp_ps_mask(lower[p], limit, _CMP_LE_OQ);
    if (pass == 0) continue;
    const auto count = static_cast<std::size_t>(__builtin_popcount(pass));
    if (n + count > out.capacity) {
      n = keep_candidates_under(out, n, threshold);
      if (n + count > out.capacity) return false;
    }
    const __m512i index =
        _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(first + p * kLanes)));
    _mm512_mask_compressstoreu_epi32(out.index + n, pass, index);
    _mm512_mask_compressstoreu_epi32(out.dot + n, pass, dots[p]);
    _mm512_mask_compressstoreu_ps(out.lower + n, pass, lower[p]);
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
    const std::size_t width = centers.block_panels(b);
    const std::size_t first = b * Int8Centers::kBlockCenters;
    BlockDots dots;
    block_dots_in_passes<R>(rows, centers.block(b), width, centers.n_groups, dots);
    // Panel by panel, so each center value is loaded once for all R rows.
    __m512 lower[R][Int8Centers::kBlockPanels];
    for (std::size_t p = 0; p < width; ++p) {
      const PanelValues values = panel_values(centers, first + p * kLanes);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) {
        lower[r][p] = panel_bounds(values, lanes[r], dots[r][p]);
      }
    }
    for (std::size_t r = 0; r < R; ++r) {
      if (!fits[r]) continue;
      const float threshold = thresholds[r](_mm512_reduce_min_ps(lanes[r].upper));
      fits[r] = keep_block(rows[r], first, width, dots[r], lower[r], threshold);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    rows[r].min_upper = _mm512_reduce_min_ps(lanes[r].upper);
    rows[r].threshold = thresholds[r](rows[r].min_upper);
    if (!fits[r]) rows[r].n_candidates = rows[r].out.capacity + 1;
  }
}

SOLVANE_INT8_TARGET bool quantise_query(const float* x, std::size_t dim, std::size_t n_groups,
                                        std::uint8_t* unsigned_query, Int8Query* query) {
  // The largest magnitude by its bits: for non-negative floats the integer
  // order is the value order, and every NaN and infinity lies above the
  // largest finite value.
  __m512i max_bits = _mm512_setzero_si512();
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  for (std::size_t i = 0; i < dim; i += kLanes) {
    const __m512i bits = _mm512_maskz_loadu_epi32(tail_mask(dim - i), x + i);
    max_bits = _mm512_max_epi32(max_bits, _mm512_and_si512(bits, magnitude));
  }
  const std::int32_t top = _mm512_reduce_max_epi32(max_bits);
  float max_abs;
  std::memcpy(&max_abs, &top, 4);
  if (top > 0x7F7FFFFF || !in_prefilter_domain(max_abs)) return false;

  const float scale = max_abs / 127.0f;
  const __m512 inverse = _mm512_set1_ps(max_abs == 0.0f ? 0.0f : 127.0f / max_abs);
  const __m512d scale_d = _mm512_set1_pd(scale);
  // Each half of the 16 lanes sums into its own accumulators: four chains of
  // additions, not two of twice the length (the bounds hold for the double
  // sums in any order).
  __m512d squares_lo = _mm512_setzero_pd(), squares_hi = _mm512_setzero_pd();
  __m512d residuals_lo = _mm512_setzero_pd(), residuals_hi = _mm512_setzero_pd();
  for (std::size_t i = 0; i < dim; i += kLanes) {
    const __mmask16 mask = tail_mask(dim - i);
    const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
    const __m512 level =
        _mm512_cvtepi32_ps(store_levels(unsigned_query + i, _mm512_mul_ps(v, inverse), mask));
    const __m512d v_lo = low_half(v), v_hi = high_half(v);
    // Exact in double (see quantise_center in int8_centers.cpp).
    const __m512d r_lo = _mm512_sub_pd(v_lo, _mm512_mul_pd(scale_d, low_half(level)));
    const __m512d r_hi = _mm512_sub_pd(v_hi, _mm512_mul_pd(scale_d, high_half(level)));
    squares_lo = _mm512_add_pd(squares_lo, _mm512_mul_pd(v_lo, v_lo));
    squares_hi = _mm512_add_pd(squares_hi, _mm512_mul_pd(v_hi, v_hi));
    residuals_lo = _mm512_add_pd(residuals_lo, _mm512_mul_pd(r_lo, r_lo));
    residuals_hi = _mm512_add_pd(residuals_hi, _mm512_mul_pd(r_hi, r_hi));
  }
  std::fill(unsigned_query + dim, unsigned_query + 4 * n_groups, std::uint8_t{128});
  const double sum_squares = _mm512_reduce_add_pd(_mm512_add_pd(squares_lo, squares_hi));
  query->scale = scale;
  query->squared_norm = static_cast<float>(sum_squares);
  query->norm = norm_upper_bound(sum_squares, dim);
  query->residual =
      norm_upper_bound(_mm512_reduce_add_pd(_mm512_add_pd(residuals_lo, residuals_hi)), dim);
  return true;
}

SOLVANE_INT8_TARGET double quantise_residual(const float* x, std::size_t dim, std::size_t n_groups,
                                             float scale, const std::uint8_t* unsigned_query,
                                             std::uint8_t* unsigned_residual, double) {
  // t / 256 is exact, and stays a normal float inside the domain.
  const float fine = scale * 0x1p-8f;
  const __m512 coarse_scale = _mm512_set1_ps(scale);
  const __m512 inverse = _mm512_set1_ps(scale == 0.0f ? 0.0f : 1.0f / fine);
  const __m512d scale_d = _mm512_set1_pd(scale), fine_d = _mm512_set1_pd(fine);
  __m512d residuals = _mm512_setzero_pd();
  for (std::size_t i = 0; i < dim; i += kLanes) {
    const __mmask16 mask = tail_mask(dim - i);
    const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
    const __m512 level = _mm512_cvtepi32_ps(load_levels(unsigned_query + i, mask));
    const __m512 left = _mm512_sub_ps(v, _mm512_mul_ps(coarse_scale, level));
    const __m512 fine_level = _mm512_cvtepi32_ps(
        store_levels(unsigned_residual + i, _mm512_mul_ps(left, inverse), mask));
    // Both subtractions are exact in double: the operands share a power of
    // two no smaller than a quarter ulp of t / 256 and differ by far less
    // than 2^53 of it.
    const __m512d r_lo = _mm512_sub_pd(
        _mm512_sub_pd(low_half(v), _mm512_mul_pd(scale_d, low_half(level))),
        _mm512_mul_pd(fine_d, low_half(fine_level)));
    const __m512d r_hi = _mm512_sub_pd(
        _mm512_sub_pd(high_half(v), _mm512_mul_pd(scale_d, high_half(level))),
        _mm512_mul_pd(fine_d, high_half(fine_level)));
    residuals = add_squares(residuals, r_lo, r_hi);
  }
  std::fill(unsigned_residual + dim, unsigned_residual + 4 * n_groups, std::uint8_t{128});
  return norm_upper_bound(_mm512_reduce_add_pd(residuals), dim);
}

SOLVANE_INT8_TARGET __mmask8 tail_mask8(std::size_t n) {
  return n >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << n) - 1);
}

// Rounds v to the nearest integer level in [-127, 127], stores level + 128
// as bytes for the lanes in `mask` and returns the level.
SOLVANE_INT8_TARGET __m512d store_levels(std::uint8_t* out, __m512d v, __mmask8 mask) {
  const __m512i level = _mm512_castsi256_si512(_mm256_min_epi32(
      _mm256_max_epi32(_mm512_cvtpd_epi32(v), _mm256_set1_epi32(-127)), _mm256_set1_epi32(127)));
  _mm512_mask_cvtepi32_storeu_epi8(out, mask, _mm512_add_epi32(level, _mm512_set1_epi32(128)));
  return _mm512_cvtepi32_pd(_mm512_castsi512_si256(level));
}

SOLVANE_INT8_TARGET bool quantise_query(const double* x, std::size_t dim, std::size_t n_groups,
                                        std::uint8_t* unsigned_query, Int8Query* query) {
  // The largest magnitude by its bits, as for float32.
  __m512i max_bits = _mm512_setzero_si512();
  const __m512i magnitude = _mm512_set1_epi64(0x7FFFFFFFFFFFFFFF);
  for (std::size_t i = 0; i < dim; i += 8) {
    const __m512i bits = _mm512_maskz_loadu_epi64(tail_mask8(dim - i), x + i);
    max_bits = _mm512_max_epi64(max_bits, _mm512_and_si512(bits, magnitude));
  }
  const long long top = _mm512_reduce_max_epi64(max_bits);
  double max_abs;
  std::memcpy(&max_abs, &top, 8);
  if (top > 0x7FEFFFFFFFFFFFFF || !in_prefilter_domain(max_abs)) return false;

  const auto scale = static_cast<float>(max_abs / 127.0);
  const __m512d inverse = _mm512_set1_pd(max_abs == 0.0 ? 0.0 : 127.0 / max_abs);
  const __m512d scale_d = _mm512_set1_pd(scale);
  __m512d squares = _mm512_setzero_pd(), residuals = _mm512_setzero_pd();
  for (std::size_t i = 0; i < dim; i += 8) {
    const __mmask8 mask = tail_mask8(dim - i);
    const __m512d v = _mm512_maskz_loadu_pd(mask, x + i);
    const __m512d level = store_levels(unsigned_query + i, _mm512_mul_pd(v, inverse), mask);
    // One rounding, relative to the difference itself.
    const __m512d r = _mm512_sub_pd(v, _mm512_mul_pd(scale_d, level));
    squares = _mm512_add_pd(squares, _mm512_mul_pd(v, v));
    residuals = _mm512_add_pd(residuals, _mm512_mul_pd(r, r));
  }
  std::fill(unsigned_query + dim, unsigned_query + 4 * n_groups, std::uint8_t{128});
  const double sum_squares = _mm512_reduce_add_pd(squares);
  query->scale = scale;
  query->squared_norm = static_cast<float>(sum_squares);
  query->norm = norm_upper_bound(sum_squares, dim);
  query->residual = norm_upper_bound(_mm512_reduce_add_pd(residuals), dim);
  return true;
}

SOLVANE_INT8_TARGET double quantise_residual(const double* x, std::size_t dim,
                                             std::size_t n_groups, float scale,
                                             const std::uint8_t* unsigned_query,
                                             std::uint8_t* unsigned_residual,
                                             double first_residual) {
  const double fine = static_cast<double>(scale) * 0x1p-8;
  const __m512d inverse = _mm512_set1_pd(scale == 0.0f ? 0.0 : 1.0 / fine);
  const __m512d scale_d = _mm512_set1_pd(scale), fine_d = _mm512_set1_pd(fine);
  __m512d residuals = _mm512_setzero_pd();
  for (std::size_t i = 0; i < dim; i += 8) {
    const __mmask8 mask = tail_mask8(dim - i);
    const __m512d v = _mm512_maskz_loadu_pd(mask, x + i);
    std::uint64_t eight = 0;
    std::memcpy(&eight, unsigned_query + i, std::min<std::size_t>(8, dim - i));
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(eight)));
    // Lanes past the end stay 0, so they add nothing to the residual.
    const __m512d level =
        _mm512_maskz_cvtepi32_pd(mask, _mm256_sub_epi32(bytes, _mm256_set1_epi32(128)));
    const __m512d left = _mm512_sub_pd(v, _mm512_mul_pd(scale_d, level));
    const __m512d fine_level =
        store_levels(unsigned_residual + i, _mm512_mul_pd(left, inverse), mask);
    residuals = add_squares(residuals, _mm512_sub_pd(left, _mm512_mul_pd(fine_d, fine_level)),
                            _mm512_setzero_pd());
  }
  std::fill(unsigned_residual + dim, unsigned_residual + 4 * n_groups, std::uint8_t{128});
  // `left` is x - t xq rounded once, off by at most 2^-53 of itself: the
  // errors together are at most 2^-53 |x - t xq| <= 2^-53 rho, added here.
  return norm_upper_bound(_mm512_reduce_add_pd(residuals), dim) +
         first_residual * 0x1p-52;
}

SOLVANE_INT8_TARGET void first_stage_candidates(const Int8Centers& centers,
                                                const ThresholdRule& rule, FirstStage* rows,
                                                std::size_t n_rows) {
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

SOLVANE_INT8_TARGET std::int32_t int8_row_dot(const std::uint8_t* unsigned_query,
                                              const std::int8_t* row, std::size_t n_bytes) {
  __m512i acc = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 64 <= n_bytes; i += 64) {
    acc = _mm512_dpbusd_epi32(acc, _mm512_loadu_si512(unsigned_query + i),
                              _mm512_loadu_si512(row + i));
  }
  if (i < n_bytes) {
    const __mmask64 mask = (__mmask64{1} << (n_bytes - i)) - 1;
    acc = _mm512_dpbusd_epi32(acc, _mm512_maskz_loadu_epi8(mask, unsigned_query + i),
                              _mm512_maskz_loadu_epi8(mask, row + i));
  }
  return _mm512_reduce_add_epi32(acc);
}

}  // namespace

constexpr Int8Kernels kAvx512VnniInt8Kernels = {
    Int8Kernel::kAvx512Vnni,
    kQuery8Bit,
    static_cast<bool (*)(const float*, std::size_t, std::size_t, std::uint8_t*, Int8Query*)>(
        &quantise_query),
    static_cast<bool (*)(const double*, std::size_t, std::size_t, std::uint8_t*, Int8Query*)>(
        &quantise_query),
    static_cast<double (*)(const float*, std::size_t, std::size_t, float, const std::uint8_t*,
                           std::uint8_t*, double)>(&quantise_residual),
    static_cast<double (*)(const double*, std::size_t, std::size_t, float, const std::uint8_t*,
                           std::uint8_t*, double)>(&quantise_residual),
    &first_stage_candidates,
    &int8_row_dot};

}  // namespace solvane

#undef SOLVANE_INT8_TARGET
