#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

// 64 int8 values on one cache line: the operand of one 512-bit int8 dot.
struct alignas(64) Int8Lanes {
  std::int8_t values[64];
};

// A center set quantised to int8, one symmetric scale per center
// (c^_j = s_j * cq_j with s_j = max|c_j| / 127), with the per-center values
// of the prefilter's error bound. Per-center arrays are padded to whole
// panels; a padding center has an infinite squared norm, so it never gives
// an upper bound and never passes a threshold.
struct Int8Centers {
  // Centers per panel: one int32 lane each in a 512-bit register.
  static constexpr std::size_t kPanelCenters = 16;
  // Panels searched side by side, interleaved in one block of memory.
  static constexpr std::size_t kBlockPanels = 8;
  static constexpr std::size_t kBlockCenters = kPanelCenters * kBlockPanels;

  std::size_t n_centers = 0;
  std::size_t dim = 0;
  std::size_t n_groups = 0;  // dim / 4 rounded up: four values per int32 lane
  std::size_t n_panels = 0;
  // Block b (centers 128 b onwards, up to 8 panels), group g, panel p: the
  // four values 4g..4g+3 of each of the panel's 16 centers. A block's groups
  // follow one another, so a search streams the block front to back.
  std::vector<Int8Lanes> panels;
  // The same values again, one center after another, 4 * n_groups apart,
  // for the second stage, which visits only a few centers.
  std::vector<std::int8_t> rows;
  std::vector<float> scale;          // s_j
  std::vector<float> squared_norm;   // |c_j|^2, summed in double, rounded to float
  std::vector<float> residual_norm;  // r_j >= |c_j - c^_j|
  std::vector<float> quantised_norm; // q_j >= |c^_j|
  std::vector<std::int32_t> level_sum;  // sum of cq_j: times a query's bias, its excess

  std::size_t row_stride() const { return 4 * n_groups; }
  // The first group of block b.
  const Int8Lanes* block(std::size_t b) const {
    return panels.data() + b * kBlockPanels * n_groups;
  }
  std::size_t block_panels(std::size_t b) const {
    return n_panels - b * kBlockPanels < kBlockPanels ? n_panels - b * kBlockPanels : kBlockPanels;
  }
  std::size_t n_blocks() const { return (n_panels + kBlockPanels - 1) / kBlockPanels; }
};

// The int8 copy of n_centers x dim row-major centers (float or double), or
// nothing when a center holds a value that is not finite or lies outside the
// domain of the bound (distance/search/prefilter_bounds.h).
template <typename T>
std::optional<Int8Centers> quantise_centers(const T* rows, std::size_t n_centers,
                                            std::size_t dim);

}  // namespace solvane
