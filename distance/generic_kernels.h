#pragma once

#include <cstdint>

namespace solvane {

// Straightforward kernels for the metrics and element types that the tables
// list beside squared Euclidean over float32 and float64. They accumulate in
// float64; nothing in routing uses them.

// Element loaders: float16 and bfloat16 are their raw 16-bit patterns.
double half_to_double(std::uint16_t bits);
double bfloat16_to_double(std::uint16_t bits);

// Capability-table kernels (result written as float64).
template <typename Scalar>
void squared_euclidean_kernel(const void* a, const void* b, std::uint64_t n, double* result);
template <typename Scalar>
void inner_product_kernel(const void* a, const void* b, std::uint64_t n, double* result);
template <typename Scalar>
void cosine_kernel(const void* a, const void* b, std::uint64_t n, double* result);
// Packed bits: n bytes per vector.
void hamming_bits_kernel(const void* a, const void* b, std::uint64_t n, double* result);
void jaccard_bits_kernel(const void* a, const void* b, std::uint64_t n, double* result);

// Portable-table kernels (result returned as float32).
template <typename Scalar>
float squared_euclidean_portable(const void* a, const void* b, std::uint64_t n);
template <typename Scalar>
float inner_product_distance_portable(const void* a, const void* b, std::uint64_t n);
template <typename Scalar>
float cosine_portable(const void* a, const void* b, std::uint64_t n);
template <typename Scalar>
float pearson_portable(const void* a, const void* b, std::uint64_t n);
// Jensen-Shannon divergence of two discrete distributions.
template <typename Scalar>
float divergence_portable(const void* a, const void* b, std::uint64_t n);
// Great-circle distance in radians between (latitude, longitude) pairs in degrees.
template <typename Scalar>
float haversine_portable(const void* a, const void* b, std::uint64_t n);
float hamming_bits_portable(const void* a, const void* b, std::uint64_t n);
float jaccard_bits_portable(const void* a, const void* b, std::uint64_t n);
float sorensen_bits_portable(const void* a, const void* b, std::uint64_t n);

// Tag types for the 16-bit float formats.
struct Half {
  std::uint16_t bits;
};
struct BFloat16 {
  std::uint16_t bits;
};

}  // namespace solvane
