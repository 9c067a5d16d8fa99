#pragma once

#include <cstdint>

namespace solvane {

// Squared Euclidean distance with a fixed summation order. The order is part
// of the result: every faster kernel must reproduce these bits exactly.
//
// float32: blocks of eight in two groups of four partial sums P (lanes 0-3)
// and Q (lanes 4-7), S = Q + P, T = (S0 + S2) + (S1 + S3), then the tail one
// element at a time; all in float32, no fused multiply-add.
float squared_euclidean_f32(const float* a, const float* b, std::uint64_t n);
// float64: blocks of four in two groups of two, S = Q + P, T = S0 + S1, then the tail.
double squared_euclidean_f64(const double* a, const double* b, std::uint64_t n);

// The same kernels with the capability table's signature (result widened to float64).
void squared_euclidean_f32_kernel(const void* a, const void* b, std::uint64_t n, double* result);
void squared_euclidean_f64_kernel(const void* a, const void* b, std::uint64_t n, double* result);

}  // namespace solvane
