#pragma once

#include <cstdint>
#include <vector>

#include "backend/cluster_backend.h"
#include "distance/distance_metric.h"

namespace solvane {

// Linear search over all centers with the squared-Euclidean kernel of T's
// precision. Ties go to the lowest index; NaN distances never win.
template <typename T>
class CpuClusterBackendT final : public IClusterBackendT<T> {
 public:
  void load_centers(const T* data, std::int32_t n_clusters, std::int32_t dim) override;
  ClusterAssignment<T> assign(const T* embedding) const override;
  std::int32_t n_clusters() const override { return n_clusters_; }
  std::int32_t dim() const override { return dim_; }
  bool is_accelerated() const override { return false; }

 private:
  std::vector<T> centers_;
  DistanceMetric metric_;
  std::int32_t n_clusters_ = 0;
  std::int32_t dim_ = 0;
};

extern template class CpuClusterBackendT<float>;
extern template class CpuClusterBackendT<double>;

}  // namespace solvane
