#include <cstddef>

#include "distance/search/avx512_intrinsics.h"
#include "distance/search/multi_center_kernels.h"

// Only the functions marked with this attribute use AVX-512F (and the AVX2 it
// implies). They run only where the processor and the operating system
// support it, so no global -m flag is needed or wanted.
#define SOLVANE_KERNEL_TARGET __attribute__((target("avx512f")))

#include "distance/search/multi_center_tile.h"

namespace solvane {
namespace {

// One register holds a pair block: center 2p in lanes 0-7 (float32) or 0-3
// (float64), center 2p + 1 in the upper half.
struct Avx512Float {
  using Scalar = float;
  using Vec = __m512;
  static constexpr std::size_t kSinglePairs = 4;
  static constexpr std::size_t kBatchRows = 4;
  static constexpr std::size_t kBatchPairs = 4;

  SOLVANE_KERNEL_TARGET static Vec zero() { return _mm512_setzero_ps(); }
  SOLVANE_KERNEL_TARGET static Vec broadcast_block(const float* x) {
    // AVX-512F has no 8 x float32 broadcast; the 4 x float64 one moves the same bits.
    return _mm512_castpd_ps(
        _mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(x))));
  }
  SOLVANE_KERNEL_TARGET static Vec load(const PairBlock<float>& block) {
    return _mm512_load_ps(block.values);
  }
  SOLVANE_KERNEL_TARGET static Vec sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
  SOLVANE_KERNEL_TARGET static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  SOLVANE_KERNEL_TARGET static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  // Per center: S = Q + P (128-bit lanes 1 and 0), then T = (S0 + S2) + (S1 + S3).
  SOLVANE_KERNEL_TARGET static void finish(Vec acc, float* out) {
    const __m512 q = _mm512_shuffle_f32x4(acc, acc, _MM_SHUFFLE(2, 3, 0, 1));
    const __m512 s = _mm512_add_ps(q, acc);
    const __m512 u = _mm512_add_ps(s, _mm512_permute_ps(s, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m512 t = _mm512_add_ps(u, _mm512_permute_ps(u, _MM_SHUFFLE(2, 3, 0, 1)));
    out[0] = _mm512_cvtss_f32(t);
    out[1] = _mm_cvtss_f32(_mm512_extractf32x4_ps(t, 2));
  }
};

struct Avx512Double {
  using Scalar = double;
  using Vec = __m512d;
  static constexpr std::size_t kSinglePairs = 4;
  static constexpr std::size_t kBatchRows = 4;
  static constexpr std::size_t kBatchPairs = 4;

  SOLVANE_KERNEL_TARGET static Vec zero() { return _mm512_setzero_pd(); }
  SOLVANE_KERNEL_TARGET static Vec broadcast_block(const double* x) {
    return _mm512_broadcast_f64x4(_mm256_loadu_pd(x));
  }
  SOLVANE_KERNEL_TARGET static Vec load(const PairBlock<double>& block) {
    return _mm512_load_pd(block.values);
  }
  SOLVANE_KERNEL_TARGET static Vec sub(Vec a, Vec b) { return _mm512_sub_pd(a, b); }
  SOLVANE_KERNEL_TARGET static Vec mul(Vec a, Vec b) { return _mm512_mul_pd(a, b); }
  SOLVANE_KERNEL_TARGET static Vec add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
  // Per center: S = Q + P (128-bit lanes 1 and 0), then T = S0 + S1.
  SOLVANE_KERNEL_TARGET static void finish(Vec acc, double* out) {
    const __m512d q = _mm512_shuffle_f64x2(acc, acc, _MM_SHUFFLE(2, 3, 0, 1));
    const __m512d s = _mm512_add_pd(q, acc);
    const __m512d t = _mm512_add_pd(s, _mm512_permute_pd(s, 0x55));
    out[0] = _mm512_cvtsd_f64(t);
    out[1] = _mm_cvtsd_f64(_mm256_castpd256_pd128(_mm512_extractf64x4_pd(t, 1)));
  }
};

}  // namespace

constexpr VariantTiles kAvx512Tiles = {make_tile_set<Avx512Float>(), make_tile_set<Avx512Double>()};

}  // namespace solvane

#undef SOLVANE_KERNEL_TARGET
