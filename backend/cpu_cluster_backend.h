#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "backend/cluster_backend.h"
#include "distance/distance_metric.h"
#include "distance/search/center_pairs.h"
#include "distance/search/certified_prefilter.h"
#include "distance/search/kernel_variant.h"
#include "distance/search/multi_center_kernels.h"

namespace solvane {

// Linear search over all centers with the squared-Euclidean distance of T's
// precision, rounded to float32. Ties go to the lowest index; NaN distances
// never win. The search runs several centers (and, in batches, several rows)
// per pass with the widest kernel variant the processor supports; every
// variant gives the bits of `metric_` applied center by center.
// Routing runs the search family of distance/search/ (start at
// kernel_variant.h); `metric_` is configured as the reference it matches and
// is never called while routing. Large center sets (see kPrefilterMinSize)
// search through the certified int8 prefilter
// (distance/search/certified_prefilter.h) with the widest int8 kernels the
// processor runs; its answers are the full scan's, bit for bit.
template <typename T>
class CpuClusterBackendT final : public IClusterBackendT<T> {
 public:
  // How load_centers chooses the search (the choice is for tests and
  // benchmarks; every choice gives the same answers).
  enum class Search : std::uint8_t {
    kAuto,        // the prefilter where it is faster and available
    kFullScan,    // always every center
    kPrefilter,   // the prefilter wherever it is available, at any size
  };
  // Under kAuto the prefilter serves center sets of at least this many
  // centers and values (n_clusters * dim): measured on unclustered queries
  // (the most candidates), smaller sets scan faster.
  static constexpr std::int32_t kPrefilterMinCenters = 64;
  static constexpr std::int64_t kPrefilterMinSize = 64 * 384;
  // The portable int8 kernels (processors without AVX2) against the
  // portable full scan: slower or even at 128 centers, 1.1-1.8x faster at
  // 1024, so they serve from 1024 centers.
  static constexpr std::int32_t kPortablePrefilterMinCenters = 1024;

  // Picks the kernel variant from the processor when centers are loaded.
  CpuClusterBackendT() = default;
  // Always uses `variant` (for tests and benchmarks). Throws
  // std::invalid_argument when this processor cannot run it.
  explicit CpuClusterBackendT(KernelVariant variant, Search search = Search::kAuto);
  explicit CpuClusterBackendT(Search search) : search_(search) {}
  // Always uses the prefilter's int8 kernels `int8` (for tests and
  // benchmarks; every choice gives the same answers). Throws
  // std::invalid_argument when this processor cannot run them.
  CpuClusterBackendT(Search search, Int8Kernel int8);

  void load_centers(const T* data, std::int32_t n_clusters, std::int32_t dim) override;
  ClusterAssignment<T> assign(const T* embedding) const override;
  std::int32_t n_clusters() const override { return n_clusters_; }
  std::int32_t dim() const override { return dim_; }
  bool is_accelerated() const override { return false; }
  void assign_batch(const T* data, std::size_t rows, ClusterAssignment<T>* out) const override;

  // The variant chosen by the last load_centers.
  KernelVariant kernel_variant() const { return variant_; }
  // Whether the last load_centers set up the prefilter.
  bool uses_prefilter() const { return prefilter_.has_value(); }
  // The prefilter's int8 kernels (set up or not, those load_centers takes).
  Int8Kernel int8_kernel() const { return forced_int8_.value_or(detect_int8_kernel()); }
  // assign() that also says how the prefilter answered (all zero without it).
  ClusterAssignment<T> assign_counted(const T* embedding, PrefilterCounts* counts) const;
  // Bytes the prefilter holds beyond the centers (0 without it).
  std::size_t prefilter_bytes() const { return prefilter_ ? prefilter_->memory_bytes() : 0; }

 private:
  CenterPairs<T> center_pairs() const;
  NearestCenter full_scan(const T* embedding) const;

  std::vector<T> centers_;
  DistanceMetric metric_;
  std::int32_t n_clusters_ = 0;
  std::int32_t dim_ = 0;
  // The centers again, repacked two by two for the multi-center kernels.
  std::vector<PairBlock<T>> pairs_;
  std::optional<KernelVariant> forced_variant_;
  std::optional<Int8Kernel> forced_int8_;
  KernelVariant variant_ = KernelVariant::kPortable;
  const TileSet<T>* tiles_ = nullptr;
  Search search_ = Search::kAuto;
  std::optional<CertifiedPrefilter<T>> prefilter_;
};

extern template class CpuClusterBackendT<float>;
extern template class CpuClusterBackendT<double>;

}  // namespace solvane
