#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "distance/search/row_block.h"

namespace solvane {

// Nearest center of an embedding: its row index (-1 when there is none) and
// the Euclidean distance to it.
template <typename T>
struct ClusterAssignment {
  std::int32_t cluster_id = -1;
  T distance = 0;
};

// Finds the nearest cluster center of an embedding. Load once, then query
// from any number of threads.
template <typename T>
class IClusterBackendT {
 public:
  // Rows per assign_batch call that keep the search's cache blocking whole;
  // callers chunk their batches by it.
  static constexpr std::size_t kBatchRows = kBatchRowBlock;

  virtual ~IClusterBackendT() = default;
  // Copies n_clusters x dim row-major centers and selects the distance kernel.
  virtual void load_centers(const T* data, std::int32_t n_clusters, std::int32_t dim) = 0;
  // `embedding` points at dim() values; the caller checks the length.
  virtual ClusterAssignment<T> assign(const T* embedding) const = 0;
  virtual std::int32_t n_clusters() const = 0;
  virtual std::int32_t dim() const = 0;
  virtual bool is_accelerated() const = 0;
  // assign() for each of `rows` row-major embeddings of dim() values, into
  // out[0 .. rows - 1]; the results equal those of assign() row by row.
  virtual void assign_batch(const T* data, std::size_t rows, ClusterAssignment<T>* out) const = 0;
};

// A new, empty CPU backend.
template <typename T>
std::unique_ptr<IClusterBackendT<T>> make_cluster_backend();

}  // namespace solvane
