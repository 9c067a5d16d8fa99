/*
 * Measures squared distances from float32 or float64 rows to a set of centers with the kernels of
 * one chosen variant. A caller gets a tile set from tile_set and passes it to the query functions,
 * which keep no state between calls. Tiles sum the whole blocks of each row against centers stored
 * in interleaved pairs; settle then adds the remaining elements from the plain center rows, so
 * both copies in CenterPairs must describe the same centers. The two functions that take many rows
 * share one traversal and differ only in their sink.
 */
#include "distance/search/multi_center_kernels.h"

#include <algorithm>

#include "distance/search/row_block.h"

namespace solvane {

namespace {

// Adds the elements after the last whole block one at a time, as the
// reference kernel does, and rounds the sum to float32.
template <typename T>
float settle(T total, const T* x, const T* center, std::size_t from, std::size_t dim) {
  // Runs zero times when dim is a whole number of blocks. With 8 lanes and dim 19, the tile covers
  // elements 0 to 15 and this loop adds 16 to 18.
  for (std::size_t i = from; i < dim; ++i) {
    const T d = x[i] - center[i];
    total += d * d;
  }
  return static_cast<float>(total);
}

// Calls sink(row, center, squared distance) for every row and center; for
// any one row, in increasing center order.
template <typename T, typename Sink>
void for_each_distance(const TileSet<T>& tiles, const CenterPairs<T>& centers, const T* rows,
                       std::size_t n_rows, Sink&& sink) {
  const std::size_t dim = centers.dim;
  const std::size_t n_blocks = dim / kBlockLanes<T>;
  const std::size_t settled = n_blocks * kBlockLanes<T>;
  // Rounds up, so an odd last center still gets a pair: 5 centers make 3 pairs.
  const std::size_t n_pairs = (centers.n_centers + 1) / 2;
  const std::size_t tile_rows = tiles.batch_rows;
  const bool batched = tile_rows > 1 && n_rows >= tile_rows;
  // Fixed for the whole call, so rows left over from batching use single tiles of the same group
  // width.
  const std::size_t group = batched ? tiles.batch_pairs : tiles.single_pairs;
  T totals[TileSet<T>::kMaxRows * 2 * TileSet<T>::kMaxPairs];

  // Each block of rows meets all center groups before the next block starts, which reuses the same
  // rows and keeps centers ascending for each row.
  for (std::size_t block_begin = 0; block_begin < n_rows; block_begin += kBatchRowBlock) {
    const std::size_t block_end = std::min(n_rows, block_begin + kBatchRowBlock);
    for (std::size_t pair0 = 0; pair0 < n_pairs; pair0 += group) {
      const std::size_t n_group_pairs = std::min(group, n_pairs - pair0);
      const PairBlock<T>* pairs = centers.blocks + pair0 * n_blocks;
      const std::size_t first_center = 2 * pair0;
      // Stops at the real center count, so the unused half of an odd last pair never reaches the
      // sink.
      const std::size_t end_center = std::min(centers.n_centers, first_center + 2 * n_group_pairs);
      std::size_t row = block_begin;
      while (row < block_end) {
        // With 4-row tiles, a block of 10 rows runs as 4, 4, 1, 1.
        const bool whole_tile = batched && block_end - row >= tile_rows;
        const std::size_t n_tile_rows = whole_tile ? tile_rows : 1;
        const BlockTile<T> tile =
            whole_tile ? tiles.batch[n_group_pairs] : tiles.single[n_group_pairs];
        const T* x = rows + row * dim;
        tile(x, dim, pairs, n_blocks, totals);
        const T* row_totals = totals;
        // Totals are packed by the current group's width, not by kMaxPairs, so the stride shrinks
        // with a short last group.
        for (std::size_t r = 0; r < n_tile_rows; ++r, x += dim, row_totals += 2 * n_group_pairs) {
          for (std::size_t c = first_center; c < end_center; ++c) {
            const T* center = centers.rows + c * dim;
            sink(row + r, c, settle(row_totals[c - first_center], x, center, settled, dim));
          }
        }
        row += n_tile_rows;
      }
    }
  }
}

// The unnamed argument only selects the overload by its type.
const TileSet<float>& of_precision(const VariantTiles& tiles, float) { return tiles.float32; }
const TileSet<double>& of_precision(const VariantTiles& tiles, double) { return tiles.float64; }

}  // namespace

// Does not check processor support; the caller must pass a variant that runs here.
template <typename T>
const TileSet<T>& tile_set(KernelVariant variant) {
  const VariantTiles* tiles = &kPortableTiles;
  if (variant == KernelVariant::kAvx2) tiles = &kAvx2Tiles;
  if (variant == KernelVariant::kAvx512) tiles = &kAvx512Tiles;
  return of_precision(*tiles, T{});
}

// The start value is an exclusive bound: a row with no center strictly below it keeps index -1 and
// start as its distance. With start 4 and distances 4, 3, 3, the result is center 1.
template <typename T>
void nearest_centers(const TileSet<T>& tiles, const CenterPairs<T>& centers, const T* rows,
                     std::size_t n_rows, float start, NearestCenter* out) {
  std::fill_n(out, n_rows, NearestCenter{-1, start});
  for_each_distance(tiles, centers, rows, n_rows,
                    [out](std::size_t row, std::size_t center, float distance) {
                      // Strict, in center order: ties keep the lowest index, NaN never wins.
                      if (distance < out[row].squared_distance) {
                        out[row] = {static_cast<std::int32_t>(center), distance};
                      }
                    });
}

template <typename T>
float center_distance(const TileSet<T>& tiles, const CenterPairs<T>& centers, const T* row,
                      std::size_t center) {
  const std::size_t n_blocks = centers.dim / kBlockLanes<T>;
  T totals[2];
  // The tile of one pair measures the center's partner too; its total is dropped.
  tiles.single[1](row, centers.dim, centers.blocks + center / 2 * n_blocks, n_blocks, totals);
  // Center 5 lies in pair 2, slot 1.
  return settle(totals[center % 2], row, centers.rows + center * centers.dim,
                n_blocks * kBlockLanes<T>, centers.dim);
}

template <typename T>
void center_distances(const TileSet<T>& tiles, const CenterPairs<T>& centers, const T* rows,
                      std::size_t n_rows, float* out) {
  const std::size_t n_centers = centers.n_centers;
  for_each_distance(tiles, centers, rows, n_rows,
                    [out, n_centers](std::size_t row, std::size_t center, float distance) {
                      // Row-major output, so out needs n_rows * n_centers floats. With 3 centers,
                      // row 2 and center 1 go to index 7.
                      out[row * n_centers + center] = distance;
                    });
}

// The template bodies are visible only in this source, so other sources link against these float
// and double instantiations.
template const TileSet<float>& tile_set<float>(KernelVariant);
template const TileSet<double>& tile_set<double>(KernelVariant);
template void nearest_centers(const TileSet<float>&, const CenterPairs<float>&, const float*,
                              std::size_t, float, NearestCenter*);
template void nearest_centers(const TileSet<double>&, const CenterPairs<double>&, const double*,
                              std::size_t, float, NearestCenter*);
template float center_distance(const TileSet<float>&, const CenterPairs<float>&, const float*,
                               std::size_t);
template float center_distance(const TileSet<double>&, const CenterPairs<double>&,
                               const double*, std::size_t);
template void center_distances(const TileSet<float>&, const CenterPairs<float>&, const float*,
                               std::size_t, float*);
template void center_distances(const TileSet<double>&, const CenterPairs<double>&, const double*,
                               std::size_t, float*);

}  // namespace solvane
