// The block tile shared by every kernel variant. Each variant's source
// defines SOLVANE_KERNEL_TARGET as its target attribute (empty for portable
// code), includes this file after all other includes, and marks its Ops
// functions the same way, so only these functions use that instruction set.
// Hence no include guard and no includes here.
//
// An Ops type supplies the variant's vector of one pair block (two centers,
// 2 x 32 bytes) and its operations: zero, broadcast_block (an embedding block
// repeated for both centers), load, sub, mul, add, and finish, which reduces
// one accumulator to the block totals of its two centers in the reference
// order. Ops also names its tile shapes: kSinglePairs, kBatchRows, kBatchPairs.

namespace solvane {
namespace {

// Accumulates R rows against P pairs of centers. Every accumulator lane is one
// partial sum of the reference kernel, advanced once per block in block order,
// so each center's lanes see exactly the reference's additions. The R x P
// accumulators are independent, which hides the latency of the additions, and
// each center block loaded serves all R rows. The loops over R and P unroll
// completely, which keeps the accumulators in registers.
template <class Ops, std::size_t R, std::size_t P>
SOLVANE_KERNEL_TARGET void block_tile(const typename Ops::Scalar* rows, std::size_t row_stride,
                                      const PairBlock<typename Ops::Scalar>* pairs,
                                      std::size_t n_blocks, typename Ops::Scalar* totals) {
  using Vec = typename Ops::Vec;
  constexpr std::size_t kLanes = kBlockLanes<typename Ops::Scalar>;
  Vec acc[R][P];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (std::size_t p = 0; p < P; ++p) acc[r][p] = Ops::zero();
  }
  for (std::size_t k = 0; k < n_blocks; ++k) {
    Vec x[R];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r)
      x[r] = Ops::broadcast_block(rows + r * row_stride + k * kLanes);
#pragma GCC unroll 16
    for (std::size_t p = 0; p < P; ++p) {
      const Vec c = Ops::load(pairs[p * n_blocks + k]);
#pragma GCC unroll 16
      for (std::size_t r = 0; r < R; ++r) {
        // (c - x)^2 equals (x - c)^2 exactly: negation does not round.
        const Vec d = Ops::sub(c, x[r]);
        acc[r][p] = Ops::add(acc[r][p], Ops::mul(d, d));
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (std::size_t p = 0; p < P; ++p) Ops::finish(acc[r][p], totals + (r * P + p) * 2);
  }
}

template <class Ops, std::size_t R, std::size_t P>
constexpr void fill_tiles(BlockTile<typename Ops::Scalar>* table) {
  table[P] = &block_tile<Ops, R, P>;
  if constexpr (P > 1) fill_tiles<Ops, R, P - 1>(table);
}

template <class Ops>
constexpr TileSet<typename Ops::Scalar> make_tile_set() {
  using Set = TileSet<typename Ops::Scalar>;
  static_assert(Ops::kSinglePairs <= Set::kMaxPairs && Ops::kBatchPairs <= Set::kMaxPairs);
  static_assert(Ops::kBatchRows <= Set::kMaxRows);
  constexpr std::size_t kSingleEntries =
      Ops::kSinglePairs > Ops::kBatchPairs ? Ops::kSinglePairs : Ops::kBatchPairs;
  Set tiles;
  tiles.single_pairs = Ops::kSinglePairs;
  tiles.batch_rows = Ops::kBatchRows;
  tiles.batch_pairs = Ops::kBatchPairs;
  fill_tiles<Ops, 1, kSingleEntries>(tiles.single);
  fill_tiles<Ops, Ops::kBatchRows, Ops::kBatchPairs>(tiles.batch);
  return tiles;
}

}  // namespace
}  // namespace solvane
