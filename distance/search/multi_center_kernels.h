#pragma once

#include <cstddef>
#include <cstdint>

#include "distance/search/center_pairs.h"
#include "distance/search/kernel_variant.h"

namespace solvane {

// Squared distances from embeddings to many centers at once, bit for bit
// those of squared_euclidean_f32 / squared_euclidean_f64 (the float64 sum
// rounded to float32): the same blocks, the same order, the same reduction.

// Block part of the distances from `n_rows` rows (TileSet) to the centers of
// `n_pairs` consecutive pairs: writes row r's totals for the 2 * n_pairs
// centers to totals[r * 2 * n_pairs ...], before the elements past the last
// whole block are added. Rows are `row_stride` elements apart.
template <typename T>
using BlockTile = void (*)(const T* rows, std::size_t row_stride, const PairBlock<T>* pairs,
                           std::size_t n_blocks, T* totals);

// The block tiles of one instruction-set variant, indexed by pair count.
template <typename T>
struct TileSet {
  static constexpr std::size_t kMaxPairs = 8;
  static constexpr std::size_t kMaxRows = 8;
  std::size_t single_pairs = 1;             // pairs per tile when one row is routed
  std::size_t batch_rows = 1;               // rows per tile in a batch
  std::size_t batch_pairs = 1;              // pairs per tile in a batch
  BlockTile<T> single[kMaxPairs + 1] = {};  // one row; entries 1 to max(single, batch)_pairs
  BlockTile<T> batch[kMaxPairs + 1] = {};   // batch_rows rows; entries 1 to batch_pairs
};

// Both precisions of one variant, defined in the variant's own source.
struct VariantTiles {
  TileSet<float> float32;
  TileSet<double> float64;
};
extern const VariantTiles kPortableTiles;
extern const VariantTiles kAvx2Tiles;
extern const VariantTiles kAvx512Tiles;

// The tiles of `variant`; the caller checks that the processor runs it.
template <typename T>
const TileSet<T>& tile_set(KernelVariant variant);

// Nearest center of one row: the first index whose float32 squared distance
// is strictly below every earlier one and below `start`; -1 with `start`
// when there is none (every distance NaN or not below `start`).
struct NearestCenter {
  std::int32_t index = -1;
  float squared_distance = 0;
};

// The nearest center of each of `n_rows` row-major rows of centers.dim values.
// Rows are tiled so that each block of centers, once loaded, serves several
// rows; the results equal those of one row at a time.
template <typename T>
void nearest_centers(const TileSet<T>& tiles, const CenterPairs<T>& centers, const T* rows,
                     std::size_t n_rows, float start, NearestCenter* out);

// The squared distance from one row to center `center` alone, the bits that
// nearest_centers compares (for searches that visit a few chosen centers).
template <typename T>
float center_distance(const TileSet<T>& tiles, const CenterPairs<T>& centers, const T* row,
                      std::size_t center);

// Every squared distance: out[r * n_centers + c] for row r and center c.
template <typename T>
void center_distances(const TileSet<T>& tiles, const CenterPairs<T>& centers, const T* rows,
                      std::size_t n_rows, float* out);

}  // namespace solvane
