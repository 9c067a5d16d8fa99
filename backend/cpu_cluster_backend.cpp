/*
 * Answers nearest-center queries on the CPU with either a full scan or an int8 prefilter.
 * load_centers has to run first: it copies and repacks the centers, fixes the kernels and decides
 * whether a prefilter exists, and queries afterwards only read that state. Single and batch
 * queries follow the same route: the prefilter when there is one, a full scan for each row it
 * leaves unanswered, then conversion of the float32 squared distance to a Euclidean one in T.
 */
#include "backend/cpu_cluster_backend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "base/message.h"

namespace solvane {

namespace {

// The kernels compare float32 squared distances. For float the search starts
// at the largest finite float, as the comparison in T does; for double every
// finite float32 distance is below the start (the largest finite double), so
// the float32 search starts at infinity.
template <typename T>
constexpr float kSearchStart = std::is_same_v<T, float> ? std::numeric_limits<float>::max()
                                                        : std::numeric_limits<float>::infinity();

// Takes the root after widening to T, so a squared distance of 25 becomes 5, and a double result
// is the double root of a value that was already rounded to float32. The index stays -1 when no
// distance falls below the search start, for example when all are NaN.
template <typename T>
ClusterAssignment<T> to_assignment(const NearestCenter& nearest) {
  // No winner reports the square root of the start value in T.
  const T best =
      nearest.index < 0 ? std::numeric_limits<T>::max() : static_cast<T>(nearest.squared_distance);
  return {nearest.index, std::sqrt(best)};
}

}  // namespace

template <typename T>
CpuClusterBackendT<T>::CpuClusterBackendT(KernelVariant variant, Search search)
    : forced_variant_(variant), search_(search) {
  // Checked at construction so that load_centers can use the forced variant without testing the
  // processor again.
  if (!is_kernel_variant_supported(variant)) {
    throw std::invalid_argument(format_message(
        "kernel variant {} is not supported by this processor", kernel_variant_name(variant)));
  }
}

template <typename T>
CpuClusterBackendT<T>::CpuClusterBackendT(Search search, Int8Kernel int8)
    : forced_int8_(int8), search_(search) {
  if (!is_int8_kernel_supported(int8)) {
    throw std::invalid_argument(format_message(
        "int8 kernels {} are not supported by this processor", int8_kernel_name(int8)));
  }
}

template <typename T>
void CpuClusterBackendT<T>::load_centers(const T* data, std::int32_t n_clusters, std::int32_t dim) {
  n_clusters_ = n_clusters;
  dim_ = dim;
  constexpr std::uint8_t kScalar = std::is_same_v<T, double> ? kScalarFloat64 : kScalarFloat32;
  metric_ = configure(static_cast<std::uint64_t>(dim), kMetricSquaredEuclidean, kScalar);
  // Multiplied in 64 bits because the product can exceed int32: 70000 centers of 40000 values make
  // 2.8 billion.
  const auto count = static_cast<std::size_t>(static_cast<std::int64_t>(n_clusters) *
                                              static_cast<std::int64_t>(dim));
  centers_.resize(count);
  std::copy_n(data, count, centers_.data());
  pairs_ = pack_center_pairs(centers_.data(), static_cast<std::size_t>(n_clusters),
                             static_cast<std::size_t>(dim));
  variant_ = forced_variant_.value_or(detect_kernel_variant());
  tiles_ = &tile_set<T>(variant_);
  // Drops the prefilter of an earlier load. Without this, reloading a set too small for one would
  // keep answering from the old centers.
  prefilter_.reset();
  const bool portable = int8_kernel() == Int8Kernel::kPortable ||
                        int8_kernel() == Int8Kernel::kPortable7Bit;
  const std::int32_t min_centers = portable ? kPortablePrefilterMinCenters : kPrefilterMinCenters;
  // Under kAuto both limits must hold. With non-portable kernels, 64 x 384 = 24576 just qualifies,
  // while 64 x 128 = 8192 is scanned in full.
  const bool wanted = search_ == Search::kPrefilter ||
                      (search_ == Search::kAuto && n_clusters >= min_centers &&
                       static_cast<std::int64_t>(n_clusters) * dim >= kPrefilterMinSize);
  // kPrefilter skips the size limits, so an empty set has to be excluded here.
  if (wanted && n_clusters > 0) {
    prefilter_ = CertifiedPrefilter<T>::build(centers_.data(), static_cast<std::size_t>(n_clusters),
                                              static_cast<std::size_t>(dim), int8_kernel());
  }
}

// Built anew for each query instead of stored, since load_centers may reallocate both vectors.
template <typename T>
CenterPairs<T> CpuClusterBackendT<T>::center_pairs() const {
  return {pairs_.data(), centers_.data(), static_cast<std::size_t>(n_clusters_),
          static_cast<std::size_t>(dim_)};
}

// Needs a non-null tiles_, which load_centers sets; callers return early at zero clusters, the
// state before the first load.
template <typename T>
NearestCenter CpuClusterBackendT<T>::full_scan(const T* embedding) const {
  NearestCenter nearest;
  nearest_centers(*tiles_, center_pairs(), embedding, 1, kSearchStart<T>, &nearest);
  return nearest;
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::assign_counted(const T* embedding,
                                                           PrefilterCounts* counts) const {
  if (n_clusters_ == 0) return {-1, T(0)};
  if (prefilter_) {
    const std::optional<NearestCenter> nearest =
        prefilter_->nearest(embedding, *tiles_, center_pairs(), kSearchStart<T>, counts);
    // An empty result means the prefilter gave no answer for this query, so every center is
    // scanned.
    return to_assignment<T>(nearest ? *nearest : full_scan(embedding));
  }
  // Clears numbers left from an earlier query when the caller reuses the struct.
  if (counts != nullptr) *counts = {};
  return to_assignment<T>(full_scan(embedding));
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::assign(const T* embedding) const {
  return assign_counted(embedding, nullptr);
}

template <typename T>
void CpuClusterBackendT<T>::assign_batch(const T* data, std::size_t rows,
                                         ClusterAssignment<T>* out) const {
  if (n_clusters_ == 0) {
    std::fill_n(out, rows, ClusterAssignment<T>{-1, T(0)});
    return;
  }
  const auto dim = static_cast<std::size_t>(dim_);
  const CenterPairs<T> centers = center_pairs();
  if (prefilter_) {
    std::optional<NearestCenter> nearest[kBatchRowBlock];
    for (std::size_t first = 0; first < rows; first += kBatchRowBlock) {
      // The last block may be short: with blocks of B rows, 2B + 3 rows run as B, B and 3.
      const std::size_t count = std::min(kBatchRowBlock, rows - first);
      const T* block = data + first * dim;
      prefilter_->nearest_batch(block, count, *tiles_, centers, kSearchStart<T>, nearest);
      for (std::size_t r = 0; r < count; ++r) {
        // Rescans just the rows left empty; r counts within the block, so the row is found from
        // `block`, not `data`.
        out[first + r] = to_assignment<T>(nearest[r] ? *nearest[r] : full_scan(block + r * dim));
      }
    }
    return;
  }
  // One row block at a time; its nearest centers wait on the stack.
  NearestCenter nearest[kBatchRowBlock];
  for (std::size_t first = 0; first < rows; first += kBatchRowBlock) {
    const std::size_t count = std::min(kBatchRowBlock, rows - first);
    nearest_centers(*tiles_, centers, data + first * dim, count, kSearchStart<T>, nearest);
    std::transform(nearest, nearest + count, out + first, to_assignment<T>);
  }
}

template <typename T>
std::unique_ptr<IClusterBackendT<T>> make_cluster_backend() {
  return std::make_unique<CpuClusterBackendT<T>>();
}

// The member templates are defined in this source file, so other units link against these
// instantiations; another T would need its own lines here.
template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;
template std::unique_ptr<IClusterBackendT<float>> make_cluster_backend<float>();
template std::unique_ptr<IClusterBackendT<double>> make_cluster_backend<double>();

}  // namespace solvane
