#include <immintrin.h>

#include <cstddef>

#include "distance/search/multi_center_kernels.h"

// Only the functions marked with this attribute use AVX2. They run only where
// the processor and the operating system support it, so no global -m flag is
// needed or wanted.
#define SOLVANE_KERNEL_TARGET __attribute__((target("avx2")))

#include "distance/search/multi_center_tile.h"

namespace solvane {
namespace {

// A pair block is two registers, one center each.
struct Avx2Float {
  using Scalar = float;
  struct Vec {
    __m256 a, b;
  };
  static constexpr std::size_t kSinglePairs = 4;
  static constexpr std::size_t kBatchRows = 2;
  static constexpr std::size_t kBatchPairs = 3;

  SOLVANE_KERNEL_TARGET static Vec zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  SOLVANE_KERNEL_TARGET static Vec broadcast_block(const float* x) {
    const __m256 v = _mm256_loadu_ps(x);
    return {v, v};
  }
  SOLVANE_KERNEL_TARGET static Vec load(const PairBlock<float>& block) {
    return {_mm256_load_ps(block.values), _mm256_load_ps(block.values + 8)};
  }
  SOLVANE_KERNEL_TARGET static Vec sub(Vec x, Vec y) {
    return {_mm256_sub_ps(x.a, y.a), _mm256_sub_ps(x.b, y.b)};
  }
  SOLVANE_KERNEL_TARGET static Vec mul(Vec x, Vec y) {
    return {_mm256_mul_ps(x.a, y.a), _mm256_mul_ps(x.b, y.b)};
  }
  SOLVANE_KERNEL_TARGET static Vec add(Vec x, Vec y) {
    return {_mm256_add_ps(x.a, y.a), _mm256_add_ps(x.b, y.b)};
  }
  // Gathers P (lanes 0-3) and Q (lanes 4-7) of both centers, S = Q + P, then
  // T = (S0 + S2) + (S1 + S3) in each 128-bit lane.
  SOLVANE_KERNEL_TARGET static void finish(Vec acc, float* out) {
    const __m256 p = _mm256_permute2f128_ps(acc.a, acc.b, 0x20);
    const __m256 q = _mm256_permute2f128_ps(acc.a, acc.b, 0x31);
    const __m256 s = _mm256_add_ps(q, p);
    const __m256 u = _mm256_add_ps(s, _mm256_permute_ps(s, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m256 t = _mm256_add_ps(u, _mm256_permute_ps(u, _MM_SHUFFLE(2, 3, 0, 1)));
    out[0] = _mm256_cvtss_f32(t);
    out[1] = _mm_cvtss_f32(_mm256_extractf128_ps(t, 1));
  }
};

struct Avx2Double {
  using Scalar = double;
  struct Vec {
    __m256d a, b;
  };
  static constexpr std::size_t kSinglePairs = 4;
  static constexpr std::size_t kBatchRows = 2;
  static constexpr std::size_t kBatchPairs = 3;

  SOLVANE_KERNEL_TARGET static Vec zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
  SOLVANE_KERNEL_TARGET static Vec broadcast_block(const double* x) {
    const __m256d v = _mm256_loadu_pd(x);
    return {v, v};
  }
  SOLVANE_KERNEL_TARGET static Vec load(const PairBlock<double>& block) {
    return {_mm256_load_pd(block.values), _mm256_load_pd(block.values + 4)};
  }
  SOLVANE_KERNEL_TARGET static Vec sub(Vec x, Vec y) {
    return {_mm256_sub_pd(x.a, y.a), _mm256_sub_pd(x.b, y.b)};
  }
  SOLVANE_KERNEL_TARGET static Vec mul(Vec x, Vec y) {
    return {_mm256_mul_pd(x.a, y.a), _mm256_mul_pd(x.b, y.b)};
  }
  SOLVANE_KERNEL_TARGET static Vec add(Vec x, Vec y) {
    return {_mm256_add_pd(x.a, y.a), _mm256_add_pd(x.b, y.b)};
  }
  // Gathers P (lanes 0-1) and Q (lanes 2-3) of both centers, S = Q + P, then
  // T = S0 + S1 in each 128-bit lane.
  SOLVANE_KERNEL_TARGET static void finish(Vec acc, double* out) {
    const __m256d p = _mm256_permute2f128_pd(acc.a, acc.b, 0x20);
    const __m256d q = _mm256_permute2f128_pd(acc.a, acc.b, 0x31);
    const __m256d s = _mm256_add_pd(q, p);
    const __m256d t = _mm256_add_pd(s, _mm256_permute_pd(s, 0x5));
    out[0] = _mm256_cvtsd_f64(t);
    out[1] = _mm_cvtsd_f64(_mm256_extractf128_pd(t, 1));
  }
};

}  // namespace

constexpr VariantTiles kAvx2Tiles = {make_tile_set<Avx2Float>(), make_tile_set<Avx2Double>()};

}  // namespace solvane

#undef SOLVANE_KERNEL_TARGET
