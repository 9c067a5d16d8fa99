#pragma once

#include "distance/distance_metric.h"

namespace solvane {

// Capability-table kernels: the float64 result rounded to float32.
float narrowing_invoker(const DistanceMetric* metric, const void* a, const void* b);
// The inner-product table kernel: 1 minus the rounded product.
float reversing_invoker(const DistanceMetric* metric, const void* a, const void* b);
// Portable-table kernels: their float32 result unchanged.
float direct_invoker(const DistanceMetric* metric, const void* a, const void* b);

}  // namespace solvane
