/*
 * Computes squared Euclidean distance in a fixed summation order for float32 and float64, and
 * wraps both with the table signature. Full blocks feed independent partial sums, which are folded
 * into one total before the leftover elements are added in index order. Floating-point addition is
 * not associative, so changing the block size, the folding or the tail can change the low bits.
 */
#include "distance/euclidean_kernels.h"

namespace solvane {

// The partial sums are named rather than kept in arrays: GCC keeps small
// accumulator arrays in memory, which costs a store and load per element.
float squared_euclidean_f32(const float* a, const float* b, std::uint64_t n) {
  // Elements covered by full blocks: n = 19 gives m = 16, leaving indices 16 to 18 for the tail.
  const std::uint64_t m = n - n % 8;
  float total = 0.0f;
  if (m != 0) {
    float p0 = 0, p1 = 0, p2 = 0, p3 = 0, q0 = 0, q1 = 0, q2 = 0, q3 = 0;
    for (std::uint64_t k = 0; k < m; k += 8) {
      const float d0 = a[k] - b[k], d1 = a[k + 1] - b[k + 1];
      const float d2 = a[k + 2] - b[k + 2], d3 = a[k + 3] - b[k + 3];
      const float d4 = a[k + 4] - b[k + 4], d5 = a[k + 5] - b[k + 5];
      const float d6 = a[k + 6] - b[k + 6], d7 = a[k + 7] - b[k + 7];
      p0 += d0 * d0, p1 += d1 * d1, p2 += d2 * d2, p3 += d3 * d3;
      q0 += d4 * d4, q1 += d5 * d5, q2 += d6 * d6, q3 += d7 * d7;
    }
    const float s0 = q0 + p0, s1 = q1 + p1, s2 = q2 + p2, s3 = q3 + p3;
    // Even and odd lanes are paired first; adding s0 to s3 from left to right could round
    // differently.
    total = (s0 + s2) + (s1 + s3);
  }
  for (std::uint64_t i = m; i < n; ++i) {
    const float d = a[i] - b[i];
    total += d * d;
  }
  return total;
}

double squared_euclidean_f64(const double* a, const double* b, std::uint64_t n) {
  const std::uint64_t m = n - n % 4;
  double total = 0.0;
  if (m != 0) {
    double p0 = 0, p1 = 0, q0 = 0, q1 = 0;
    for (std::uint64_t k = 0; k < m; k += 4) {
      const double d0 = a[k] - b[k], d1 = a[k + 1] - b[k + 1];
      const double d2 = a[k + 2] - b[k + 2], d3 = a[k + 3] - b[k + 3];
      p0 += d0 * d0, p1 += d1 * d1;
      q0 += d2 * d2, q1 += d3 * d3;
    }
    const double s0 = q0 + p0, s1 = q1 + p1;
    total = s0 + s1;
  }
  for (std::uint64_t i = m; i < n; ++i) {
    const double d = a[i] - b[i];
    total += d * d;
  }
  return total;
}

// The sum is finished in float32, so widening adds no precision and narrowing_invoker gets the
// same float back.
void squared_euclidean_f32_kernel(const void* a, const void* b, std::uint64_t n, double* result) {
  *result = squared_euclidean_f32(static_cast<const float*>(a), static_cast<const float*>(b), n);
}

void squared_euclidean_f64_kernel(const void* a, const void* b, std::uint64_t n, double* result) {
  *result = squared_euclidean_f64(static_cast<const double*>(a), static_cast<const double*>(b), n);
}

}  // namespace solvane
