#include "backend/cpu_cluster_backend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace solvane {

template <typename T>
void CpuClusterBackendT<T>::load_centers(const T* data, std::int32_t n_clusters,
                                         std::int32_t dim) {
  n_clusters_ = n_clusters;
  dim_ = dim;
  constexpr std::uint8_t kScalar = std::is_same_v<T, double> ? kScalarFloat64 : kScalarFloat32;
  metric_ = configure(static_cast<std::uint64_t>(dim), kMetricSquaredEuclidean, kScalar);
  const auto count = static_cast<std::size_t>(static_cast<std::int64_t>(n_clusters) *
                                              static_cast<std::int64_t>(dim));
  centers_.resize(count);
  std::copy_n(data, count, centers_.data());
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::assign(const T* embedding) const {
  if (n_clusters_ == 0) return {-1, T(0)};
  // The kernel returns float32, so the float64 engine compares (and reports)
  // float32-rounded squared distances, widened back to T.
  T best = std::numeric_limits<T>::max();
  std::int32_t best_id = -1;
  const T* center = centers_.data();
  for (std::int32_t i = 0; i < n_clusters_; ++i, center += dim_) {
    const T dist = static_cast<T>(metric_(embedding, center));
    // Strict: ties keep the lowest index, and NaN never wins.
    if (dist < best) {
      best = dist;
      best_id = i;
    }
  }
  return {best_id, std::sqrt(best)};
}

template <typename T>
std::unique_ptr<IClusterBackendT<T>> make_cluster_backend() {
  return std::make_unique<CpuClusterBackendT<T>>();
}

template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;
template std::unique_ptr<IClusterBackendT<float>> make_cluster_backend<float>();
template std::unique_ptr<IClusterBackendT<double>> make_cluster_backend<double>();

}  // namespace solvane
