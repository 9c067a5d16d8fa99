/*
 * Maps a metric and element type to a kernel through two lookups. find_kernel() scans a table
 * built at compile time, whose entries pair a float64-writing kernel with the capability it needs;
 * find_portable_kernel() uses switches and returns kernels that yield float32 directly.
 * configure() tries them in that order, so the portable path serves combinations the table does
 * not list, such as Pearson. A miss is reported as nullopt or null, not as an error.
 */
#include "distance/kernel_tables.h"

#include <array>

#include "distance/capabilities.h"
#include "distance/euclidean_kernels.h"
#include "distance/generic_kernels.h"

namespace solvane {

namespace {

struct TableEntry {
  char kind;
  std::uint32_t type;
  std::uint32_t capability;
  TableKernel kernel;
};

// The squared Euclidean kernel is a parameter because float and double use the fixed-order
// kernels, while the other types use the generic template.
template <typename Scalar, std::uint32_t Type>
constexpr std::array<TableEntry, 3> dense_entries(TableKernel euclidean) {
  return {{{kMetricCosine, Type, kCapabilityPortable, &cosine_kernel<Scalar>},
           {kMetricSquaredEuclidean, Type, kCapabilityPortable, euclidean},
           {kMetricInnerProduct, Type, kCapabilityPortable, &inner_product_kernel<Scalar>}}};
}

// Joins the parts in argument order, with i as the next free slot. Five dense groups of three and
// one pair give 17 entries, the pair starting at index 15.
template <std::size_t... Sizes>
constexpr auto concat(const std::array<TableEntry, Sizes>&... parts) {
  std::array<TableEntry, (Sizes + ...)> all{};
  std::size_t i = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + static_cast<std::ptrdiff_t>(i)),
    i += Sizes),
   ...);
  return all;
}

// Every kernel here needs only the portable capability, so each listed
// combination resolves on any processor.
constexpr auto kCapabilityTable =
    concat(dense_entries<std::int8_t, kTableInt8>(&squared_euclidean_kernel<std::int8_t>),
           dense_entries<double, kTableFloat64>(&squared_euclidean_f64_kernel),
           dense_entries<float, kTableFloat32>(&squared_euclidean_f32_kernel),
           dense_entries<Half, kTableFloat16>(&squared_euclidean_kernel<Half>),
           dense_entries<BFloat16, kTableBFloat16>(&squared_euclidean_kernel<BFloat16>),
           std::array<TableEntry, 2>{
               {{kTableHamming, kTableBits, kCapabilityPortable, &hamming_bits_kernel},
                {kTableJaccard, kTableBits, kCapabilityPortable, &jaccard_bits_kernel}}});

// The flags withhold metrics from some types: int8 gets neither divergence nor haversine, and the
// 16-bit floats get divergence only. A withheld metric returns null, just like an unknown code.
template <typename Scalar>
PortableKernel dense_portable(char metric, bool with_divergence, bool with_haversine) {
  switch (metric) {
    case kMetricInnerProduct:
      return &inner_product_distance_portable<Scalar>;
    case kMetricCosine:
      return &cosine_portable<Scalar>;
    case kMetricSquaredEuclidean:
      return &squared_euclidean_portable<Scalar>;
    case kMetricPearson:
      return &pearson_portable<Scalar>;
    case kMetricDivergence:
      return with_divergence ? &divergence_portable<Scalar> : nullptr;
    case kMetricHaversine:
      return with_haversine ? &haversine_portable<Scalar> : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<KernelMatch> find_kernel(char table_kind, std::uint32_t table_type,
                                       std::uint32_t capabilities) {
  for (const TableEntry& entry : kCapabilityTable) {
    // The first match wins, so a preferred variant must stand before the portable entry for the
    // same combination. One shared capability bit is enough to match.
    if (entry.kind == table_kind && entry.type == table_type &&
        (entry.capability & capabilities) != 0) {
      return KernelMatch{entry.kernel, static_cast<std::int32_t>(entry.capability)};
    }
  }
  return std::nullopt;
}

PortableKernel find_portable_kernel(char metric_kind, std::uint8_t scalar_kind) {
  switch (metric_kind) {
    // Bit-set metrics read packed bytes whatever the scalar code says.
    case kMetricHamming:
      return &hamming_bits_portable;
    case kMetricJaccard:
    case kMetricTanimoto:
      return &jaccard_bits_portable;
    case kMetricSorensen:
      return &sorensen_bits_portable;
    default:
      break;
  }
  // There is no case for kScalarBits, so a dense metric over packed bits, such as cosine, finds no
  // kernel.
  switch (scalar_kind) {
    case kScalarInt8:
      return dense_portable<std::int8_t>(metric_kind, false, false);
    case kScalarBFloat16:
      return dense_portable<BFloat16>(metric_kind, true, false);
    case kScalarFloat16:
      return dense_portable<Half>(metric_kind, true, false);
    case kScalarFloat32:
      return dense_portable<float>(metric_kind, true, true);
    case kScalarFloat64:
      return dense_portable<double>(metric_kind, true, true);
    default:
      return nullptr;
  }
}

}  // namespace solvane
