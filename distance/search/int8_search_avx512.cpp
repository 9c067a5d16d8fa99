#include "distance/search/int8_search.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "distance/search/avx512_intrinsics.h"

// Only these functions use AVX-512 (F, BW and VNNI); int8_search_supported()
// checks the processor first, so no global -m flag is needed.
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
  return _mm512_sub_epi32(bytes, _mm512_set1_epi32(128));
}

// The dots of one block's P panels (16 centers each) with the query: P
// independent accumulators, so the additions overlap.
template <std::size_t P>
SOLVANE_INT8_TARGET void block_dots(const std::uint8_t* unsigned_query, const Int8Lanes* block,
                                    std::size_t n_groups, __m512i* acc) {
#pragma GCC unroll 8
  for (std::size_t p = 0; p < P; ++p) acc[p] = _mm512_setzero_si512();
  for (std::size_t g = 0; g < n_groups; ++g, block += P) {
    std::int32_t four;
    std::memcpy(&four, unsigned_query + 4 * g, 4);
    const __m512i x = _mm512_set1_epi32(four);
#pragma GCC unroll 8
    for (std::size_t p = 0; p < P; ++p) {
      acc[p] = _mm512_dpbusd_epi32(acc[p], x, _mm512_load_si512(block[p].values));
    }
  }
}

SOLVANE_INT8_TARGET void dots_of_block(std::size_t n_panels, const std::uint8_t* unsigned_query,
                                       const Int8Lanes* block, std::size_t n_groups,
                                       __m512i* acc) {
  switch (n_panels) {
    case 1: return block_dots<1>(unsigned_query, block, n_groups, acc);
    case 2: return block_dots<2>(unsigned_query, block, n_groups, acc);
    case 3: return block_dots<3>(unsigned_query, block, n_groups, acc);
    case 4: return block_dots<4>(unsigned_query, block, n_groups, acc);
    case 5: return block_dots<5>(unsigned_query, block, n_groups, acc);
    case 6: return block_dots<6>(unsigned_query, block, n_groups, acc);
    case 7: return block_dots<7>(unsigned_query, block, n_groups, acc);
    default: return block_dots<8>(unsigned_query, block, n_groups, acc);
  }
}

}  // namespace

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
  __m512d squares = _mm512_setzero_pd(), residuals = _mm512_setzero_pd();
  for (std::size_t i = 0; i < dim; i += kLanes) {
    const __mmask16 mask = tail_mask(dim - i);
    const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
    const __m512 level =
        _mm512_cvtepi32_ps(store_levels(unsigned_query + i, _mm512_mul_ps(v, inverse), mask));
    const __m512d v_lo = low_half(v), v_hi = high_half(v);
    // Exact in double (see quantise_center in int8_centers.cpp).
    const __m512d r_lo = _mm512_sub_pd(v_lo, _mm512_mul_pd(scale_d, low_half(level)));
    const __m512d r_hi = _mm512_sub_pd(v_hi, _mm512_mul_pd(scale_d, high_half(level)));
    squares = add_squares(squares, v_lo, v_hi);
    residuals = add_squares(residuals, r_lo, r_hi);
  }
  std::fill(unsigned_query + dim, unsigned_query + 4 * n_groups, std::uint8_t{128});
  const double sum_squares = _mm512_reduce_add_pd(squares);
  query->scale = scale;
  query->squared_norm = static_cast<float>(sum_squares);
  query->norm = norm_upper_bound(sum_squares, dim);
  query->residual = norm_upper_bound(_mm512_reduce_add_pd(residuals), dim);
  return true;
}

SOLVANE_INT8_TARGET double quantise_residual(const float* x, std::size_t dim, std::size_t n_groups,
                                             float scale, const std::uint8_t* unsigned_query,
                                             std::uint8_t* unsigned_residual) {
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

SOLVANE_INT8_TARGET std::size_t first_stage_candidates(const Int8Centers& centers,
                                                       const std::uint8_t* unsigned_query,
                                                       const FirstStage& stage, Candidates out,
                                                       float* min_upper) {
  const __m512 t = _mm512_set1_ps(stage.scale);
  const __m512 nx = _mm512_set1_ps(stage.squared_norm);
  const __m512 cb = _mm512_set1_ps(stage.error.b), cr = _mm512_set1_ps(stage.error.r);
  const __m512 cq = _mm512_set1_ps(stage.error.q), ca = _mm512_set1_ps(stage.error.absolute);
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  __m512 upper = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  std::size_t n = 0;
  for (std::size_t b = 0; b < centers.n_blocks(); ++b) {
    const std::size_t n_panels = centers.block_panels(b);
    __m512i acc[Int8Centers::kBlockPanels];
    dots_of_block(n_panels, unsigned_query, centers.block(b), centers.n_groups, acc);
    __m512 lower[Int8Centers::kBlockPanels];
    const std::size_t first = b * Int8Centers::kBlockCenters;
    for (std::size_t p = 0; p < n_panels; ++p) {
      const std::size_t j = first + p * kLanes;
      // The same operations, in the same order, as the bound assumes (and
      // as the second stage repeats for one center).
      acc[p] = _mm512_sub_epi32(acc[p], _mm512_loadu_si512(centers.offset.data() + j));
      const __m512 ts = _mm512_mul_ps(t, _mm512_loadu_ps(centers.scale.data() + j));
      const __m512 dot = _mm512_mul_ps(ts, _mm512_cvtepi32_ps(acc[p]));
      const __m512 norms = _mm512_add_ps(nx, _mm512_loadu_ps(centers.squared_norm.data() + j));
      const __m512 approx = _mm512_sub_ps(norms, _mm512_add_ps(dot, dot));
      const __m512 error = _mm512_add_ps(
          _mm512_add_ps(_mm512_mul_ps(cb, norms),
                        _mm512_mul_ps(cr, _mm512_loadu_ps(centers.residual_norm.data() + j))),
          _mm512_add_ps(_mm512_mul_ps(cq, _mm512_loadu_ps(centers.quantised_norm.data() + j)),
                        ca));
      lower[p] = _mm512_sub_ps(approx, error);
      // A padding center's upper bound is infinite or NaN; min keeps the
      // second operand when either is NaN.
      upper = _mm512_min_ps(_mm512_add_ps(approx, error), upper);
    }
    const float threshold = stage.rule->threshold(_mm512_reduce_min_ps(upper));
    const __m512 limit = _mm512_set1_ps(threshold);
    for (std::size_t p = 0; p < n_panels; ++p) {
      // NaN (a padding center) never compares below the threshold.
      const __mmask16 pass = _mm512_cmp_ps_mask(lower[p], limit, _CMP_LE_OQ);
      if (pass == 0) continue;
      const auto count = static_cast<std::size_t>(__builtin_popcount(pass));
      if (n + count > out.capacity) {
        n = keep_candidates_under(out, n, threshold);
        if (n + count > out.capacity) return out.capacity + 1;
      }
      const __m512i index =
          _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(first + p * kLanes)));
      _mm512_mask_compressstoreu_epi32(out.index + n, pass, index);
      _mm512_mask_compressstoreu_epi32(out.dot + n, pass, acc[p]);
      _mm512_mask_compressstoreu_ps(out.lower + n, pass, lower[p]);
      n += count;
    }
  }
  *min_upper = _mm512_reduce_min_ps(upper);
  return n;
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

}  // namespace solvane

#undef SOLVANE_INT8_TARGET
