#include <cstddef>
#include <cstring>

#include "distance/search/multi_center_kernels.h"

// Baseline code: no target attribute.
#define SOLVANE_KERNEL_TARGET
#include "distance/search/multi_center_tile.h"

namespace solvane {
namespace {

// Compiler vector types: any target compiles them, x86-64 to its baseline
// SSE2. A pair block is four of them: P and Q of each center.
using Float4 = float __attribute__((vector_size(16)));
using Double2 = double __attribute__((vector_size(16)));

template <typename V, typename Scalar>
V load_lanes(const Scalar* from) {
  V v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

template <typename S, typename Lanes>
struct PortableOps {
  using Scalar = S;
  struct Vec {
    Lanes pa, qa, pb, qb;
  };
  static constexpr std::size_t kHalf = kBlockLanes<Scalar> / 2;
  static constexpr std::size_t kSinglePairs = 2;
  static constexpr std::size_t kBatchRows = 2;
  static constexpr std::size_t kBatchPairs = 1;

  static Vec zero() { return {Lanes{}, Lanes{}, Lanes{}, Lanes{}}; }
  static Vec broadcast_block(const Scalar* x) {
    const Lanes p = load_lanes<Lanes>(x), q = load_lanes<Lanes>(x + kHalf);
    return {p, q, p, q};
  }
  static Vec load(const PairBlock<Scalar>& block) {
    const Scalar* v = block.values;
    return {load_lanes<Lanes>(v), load_lanes<Lanes>(v + kHalf), load_lanes<Lanes>(v + 2 * kHalf),
            load_lanes<Lanes>(v + 3 * kHalf)};
  }
  static Vec sub(Vec x, Vec y) { return {x.pa - y.pa, x.qa - y.qa, x.pb - y.pb, x.qb - y.qb}; }
  static Vec mul(Vec x, Vec y) { return {x.pa * y.pa, x.qa * y.qa, x.pb * y.pb, x.qb * y.qb}; }
  static Vec add(Vec x, Vec y) { return {x.pa + y.pa, x.qa + y.qa, x.pb + y.pb, x.qb + y.qb}; }
  static void finish(Vec acc, Scalar* out) {
    out[0] = reduce(acc.qa + acc.pa);
    out[1] = reduce(acc.qb + acc.pb);
  }
  // T = (S0 + S2) + (S1 + S3) for float32, S0 + S1 for float64.
  static Scalar reduce(Lanes s) {
    if constexpr (kHalf == 4) {
      return (s[0] + s[2]) + (s[1] + s[3]);
    } else {
      return s[0] + s[1];
    }
  }
};

}  // namespace

constexpr VariantTiles kPortableTiles = {make_tile_set<PortableOps<float, Float4>>(),
                                         make_tile_set<PortableOps<double, Double2>>()};

}  // namespace solvane

#undef SOLVANE_KERNEL_TARGET
