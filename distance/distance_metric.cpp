/*
 * Binds a metric, element type and dimension to one kernel, together with the invoker that knows
 * that kernel's signature. configure() translates the metric and scalar codes to table codes,
 * searches the capability table first and falls back to the portable table. Later calls go through
 * the stored invoker, which casts the type-erased kernel back before running it.
 */
#include "distance/distance_metric.h"

#include "distance/capabilities.h"
#include "distance/invokers.h"
#include "distance/kernel_tables.h"

namespace solvane {

float narrowing_invoker(const DistanceMetric* metric, const void* a, const void* b) {
  double result = 0;
  // The cast must restore the exact type the kernel had before configure() erased it; calling
  // through another signature is undefined behaviour.
  reinterpret_cast<TableKernel>(metric->kernel)(a, b, metric->kernel_arg, &result);
  return static_cast<float>(result);
}

// The inner-product table kernel yields the product itself; distance is its complement.
float reversing_invoker(const DistanceMetric* metric, const void* a, const void* b) {
  return 1.0f - narrowing_invoker(metric, a, b);
}

float direct_invoker(const DistanceMetric* metric, const void* a, const void* b) {
  return reinterpret_cast<PortableKernel>(metric->kernel)(a, b, metric->kernel_arg);
}

namespace {

constexpr char kNoTableKind = 0;
constexpr std::uint32_t kNoTableType = 0;

// Dense metrics keep their own code because the table stores them under it. Tanimoto shares the
// Jaccard entry.
char table_kind_of(char metric_kind) {
  switch (metric_kind) {
    case kMetricHamming:
      return kTableHamming;
    case kMetricCosine:
    case kMetricSquaredEuclidean:
    case kMetricInnerProduct:
      return metric_kind;
    case kMetricJaccard:
    case kMetricTanimoto:
      return kTableJaccard;
    default:
      return kNoTableKind;
  }
}

std::uint32_t table_type_of(std::uint8_t scalar_kind) {
  switch (scalar_kind) {
    case kScalarBits:
      return kTableBits;
    case kScalarBFloat16:
      return kTableBFloat16;
    case kScalarFloat64:
      return kTableFloat64;
    case kScalarFloat32:
      return kTableFloat32;
    case kScalarFloat16:
      return kTableFloat16;
    case kScalarInt8:
      return kTableInt8;
    default:
      return kNoTableType;
  }
}

}  // namespace

DistanceMetric configure(std::uint64_t dimensions, char metric_kind, std::uint8_t scalar_kind) {
  DistanceMetric metric;
  metric.invoker = &direct_invoker;
  // Reaches the kernel unchanged as n, so for the packed-bit metrics dimensions counts bytes, not
  // bits.
  metric.kernel_arg = dimensions;
  metric.dimensions = dimensions;
  metric.metric_kind = metric_kind;
  metric.scalar_kind = scalar_kind;
  metric.capability = static_cast<std::int32_t>(kCapabilityPortable);

  const std::optional<KernelMatch> match =
      find_kernel(table_kind_of(metric_kind), table_type_of(scalar_kind), detect_capabilities());
  if (match) {
    metric.kernel = reinterpret_cast<AnyKernel>(match->kernel);
    metric.capability = match->capability;
    metric.invoker = metric_kind == kMetricInnerProduct ? &reversing_invoker : &narrowing_invoker;
    return metric;
  }
  // The invoker is still direct_invoker, which matches this signature; the kernel may be null
  // here.
  metric.kernel = reinterpret_cast<AnyKernel>(find_portable_kernel(metric_kind, scalar_kind));
  return metric;
}

}  // namespace solvane
