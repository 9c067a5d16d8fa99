#pragma once

// The configuration interface of the distance component. Routing configures
// one DistanceMetric per center set but measures with the search family in
// distance/search/, whose kernels reproduce this metric's bits many centers
// at a time; no routing call goes through the invoker.

#include <cstdint>

namespace solvane {

struct DistanceMetric;

// Calls the metric's kernel and converts its result to float32.
using DistanceInvoker = float (*)(const DistanceMetric* metric, const void* a, const void* b);
// Kernels of the capability table write their result as a float64.
using TableKernel = void (*)(const void* a, const void* b, std::uint64_t n, double* result);
// Kernels of the portable table return float32 directly.
using PortableKernel = float (*)(const void* a, const void* b, std::uint64_t n);
// A kernel of either kind; the invoker stored beside it knows which it is.
using AnyKernel = void (*)();

// Metric codes.
inline constexpr char kMetricSquaredEuclidean = 'e';
inline constexpr char kMetricInnerProduct = 'i';
inline constexpr char kMetricCosine = 'c';
inline constexpr char kMetricPearson = 'p';
inline constexpr char kMetricHaversine = 'h';
inline constexpr char kMetricDivergence = 'd';
inline constexpr char kMetricHamming = 'b';
inline constexpr char kMetricJaccard = 'j';
inline constexpr char kMetricTanimoto = 't';
inline constexpr char kMetricSorensen = 's';

// Scalar codes.
inline constexpr std::uint8_t kScalarBits = 1;
inline constexpr std::uint8_t kScalarBFloat16 = 4;
inline constexpr std::uint8_t kScalarFloat64 = 10;
inline constexpr std::uint8_t kScalarFloat32 = 11;
inline constexpr std::uint8_t kScalarFloat16 = 12;
inline constexpr std::uint8_t kScalarInt8 = 23;

// A metric, an element type and a dimension bound to one kernel, chosen once
// by configure(). Owns nothing; copy it freely and call it from any thread.
struct DistanceMetric {
  DistanceInvoker invoker = nullptr;
  AnyKernel kernel = nullptr;
  std::uint64_t kernel_arg = 0;
  std::uint64_t dimensions = 0;
  char metric_kind = 0;
  std::uint8_t scalar_kind = 0;
  std::int32_t capability = 0;

  // Distance between two vectors of `dimensions` elements of the configured type.
  // Must not be called when no kernel was found.
  float operator()(const void* a, const void* b) const { return invoker(this, a, b); }
};

// Selects the kernel for a metric and element type: first from the table
// keyed by the processor's capabilities, else from the portable table.
// Leaves `kernel` empty when neither table has the combination.
DistanceMetric configure(std::uint64_t dimensions, char metric_kind, std::uint8_t scalar_kind);

}  // namespace solvane
