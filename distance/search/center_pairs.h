#pragma once

#include <cstddef>
#include <vector>

namespace solvane {

// Elements per summation block of the squared-Euclidean kernels: eight
// float32 or four float64 values, 32 bytes either way.
template <typename T>
inline constexpr std::size_t kBlockLanes = 32 / sizeof(T);

// Block k of two centers side by side: center 2p in the first half, center
// 2p + 1 in the second. One 512-bit register holds it, so the wide kernels
// advance two centers per instruction, each half keeping its own order.
template <typename T>
struct alignas(64) PairBlock {
  T values[2 * kBlockLanes<T>];
};

// The centers repacked pair by pair: all blocks of pair 0, then of pair 1, ...
// The elements after the last whole block are not repacked; the kernels read
// them from the row-major centers. An odd last center is paired with zeros.
template <typename T>
std::vector<PairBlock<T>> pack_center_pairs(const T* rows, std::size_t n_centers, std::size_t dim);

// A loaded center set as the multi-center kernels read it.
template <typename T>
struct CenterPairs {
  const PairBlock<T>* blocks = nullptr;  // from pack_center_pairs
  const T* rows = nullptr;               // the same centers, row-major
  std::size_t n_centers = 0;
  std::size_t dim = 0;
};

}  // namespace solvane
