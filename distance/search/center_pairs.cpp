/*
 * Interleaves neighbouring centers block by block, so that one PairBlock carries the same block of
 * both.
 */
#include "distance/search/center_pairs.h"

#include <algorithm>

namespace solvane {

template <typename T>
std::vector<PairBlock<T>> pack_center_pairs(const T* rows, std::size_t n_centers, std::size_t dim) {
  constexpr std::size_t kLanes = kBlockLanes<T>;
  const std::size_t n_blocks = dim / kLanes;
  const std::size_t n_pairs = (n_centers + 1) / 2;
  std::vector<PairBlock<T>> packed(n_pairs * n_blocks, PairBlock<T>{});
  for (std::size_t c = 0; c < n_centers; ++c) {
    const T* row = rows + c * dim;
    PairBlock<T>* pair = packed.data() + (c / 2) * n_blocks;
    // With float and dim 20, n_blocks is 2: center 3 fills the second half of pair 1, from value
    // 8, and its elements 16 to 19 are not copied.
    const std::size_t half = (c % 2) * kLanes;
    for (std::size_t k = 0; k < n_blocks; ++k) {
      std::copy_n(row + k * kLanes, kLanes, pair[k].values + half);
    }
  }
  return packed;
}

template std::vector<PairBlock<float>> pack_center_pairs(const float*, std::size_t, std::size_t);
template std::vector<PairBlock<double>> pack_center_pairs(const double*, std::size_t, std::size_t);

}  // namespace solvane
