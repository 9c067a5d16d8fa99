#include "distance/search/certified_prefilter.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>


namespace solvane {

namespace {

// Scale products of the first stage: t * s_j, the int32 dot to float, and
// their product.
constexpr int kFirstStageRoundings = 3;
// The second stage rounds t * s_j, the combined int64 dot and the product
// (three); it is bounded with two roundings to spare.
constexpr int kSecondStageRoundings = 5;

// More candidates than this go through the second stage first.
constexpr std::size_t kDirectRecompute = 2;

}  // namespace

template <typename T>
std::optional<CertifiedPrefilter<T>> CertifiedPrefilter<T>::build(const T* centers,
                                                               std::size_t n_centers,
                                                               std::size_t dim,
                                                               Int8Kernel kernel,
                                                               double error_scale) {
  std::optional<Int8Centers> quantised = quantise_centers(centers, n_centers, dim);
  if (!quantised) return std::nullopt;
  return CertifiedPrefilter<T>(std::move(*quantised), int8_kernels(kernel), error_scale);
}

template <typename T>
CertifiedPrefilter<T>::CertifiedPrefilter(Int8Centers centers, const Int8Kernels& kernels,
                                          double error_scale)
    : centers_(std::move(centers)),
      kernels_(&kernels),
      rule_(centers_.dim, std::is_same_v<T, double>, error_scale),
      first_stage_error_(kFirstStageRoundings, centers_.dim, error_scale),
      second_stage_error_(kSecondStageRoundings, centers_.dim, error_scale) {}

template <typename T>
std::size_t CertifiedPrefilter<T>::memory_bytes() const {
  // The per-center arrays are padded to whole panels: 200 centers take 208 entries of 20 bytes,
  // 4160 in all.
  const std::size_t per_center = centers_.scale.size() *
                                 (sizeof(float) * 4 + sizeof(std::int32_t));
  return centers_.panels.size() * sizeof(Int8Lanes) + centers_.rows.size() + per_center;
}

// What one query needs between its first stage and its answer.
template <typename T>
struct CertifiedPrefilter<T>::Scratch {
  alignas(64) std::uint8_t unsigned_query[kMaxPrefilterDim];
  std::int32_t index[kMaxCandidates + kCandidateSlack];
  std::int32_t dot[kMaxCandidates + kCandidateSlack];
  float lower[kMaxCandidates + kCandidateSlack];
  Int8Query query;
  FirstStage stage;
};

template <typename T>
bool CertifiedPrefilter<T>::prepare(const T* x, Scratch& scratch) const {
  const Int8Centers& c = centers_;
  if (!quantise_query(*kernels_, x, c.dim, c.n_groups, scratch.unsigned_query, &scratch.query)) {
    return false;
  }
  FirstStage& stage = scratch.stage;
  stage.unsigned_query = scratch.unsigned_query;
  stage.scale = scratch.query.scale;
  stage.squared_norm = scratch.query.squared_norm;
  stage.error = first_stage_error_.for_query(scratch.query.norm, scratch.query.residual);
  stage.out = {scratch.index, scratch.dot, scratch.lower, kMaxCandidates};
  return true;
}

template <typename T>
std::optional<NearestCenter> CertifiedPrefilter<T>::finish(const T* x, Scratch& scratch,
                                                           const TileSet<T>& tiles,
                                                           const CenterPairs<T>& centers,
                                                           float start,
                                                           PrefilterCounts& seen) const {
  const Int8Centers& c = centers_;
  const Int8Query& query = scratch.query;
  const Candidates& candidates = scratch.stage.out;
  std::size_t n = scratch.stage.n_candidates;
  if (n > kMaxCandidates) {
    seen.used_full_scan = true;
    return std::nullopt;
  }
  // Earlier blocks were kept under looser thresholds; apply the final one
  // (the first stage's threshold of its smallest upper bound).
  n = keep_candidates_under(candidates, n, scratch.stage.threshold);
  seen.first_stage = n;

  if (n > kDirectRecompute && query.residual > 0) {
    alignas(64) std::uint8_t unsigned_residual[kMaxPrefilterDim];
    const double rho = quantise_residual(*kernels_, x, c.dim, c.n_groups, query.scale,
                                         scratch.unsigned_query, unsigned_residual,
                                         query.residual);
    const ErrorCoefficients e = second_stage_error_.for_query(query.norm, rho);
    float upper = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      const auto j = static_cast<std::size_t>(candidates.index[i]);
      // The residual's bias times sum cq_j comes off the unsigned dot.
      const std::int32_t fine =
          kernels_->row_dot(unsigned_residual, c.rows.data() + j * c.row_stride(),
                            c.row_stride()) -
          kFineQuery.bias * c.level_sum[j];
      // x^ . c^_j = t s_j (dot + fine / 256), with 256 dot + fine exact in 64 bits.
      const std::int64_t combined = std::int64_t{256} * candidates.dot[i] + fine;
      const float ts = query.scale * c.scale[j];
      const float product = ts * static_cast<float>(combined) * 0x1p-8f;
      const float norms = query.squared_norm + c.squared_norm[j];
      const float approx = norms - (product + product);
      const float error = (e.b * norms + e.r * c.residual_norm[j]) +
                          (e.q * c.quantised_norm[j] + e.absolute);
      candidates.lower[i] = approx - error;
      upper = std::min(upper, approx + error);
    }
    n = keep_candidates_under(candidates, n, rule_.threshold(upper));
  }
  seen.second_stage = n;

  // The full scan's rule over the survivors, in increasing index order.
  NearestCenter best{-1, start};
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t j = candidates.index[i];
    const float distance = center_distance(tiles, centers, x, static_cast<std::size_t>(j));
    if (distance < best.squared_distance) best = {j, distance};
  }
  return best;
}

template <typename T>
std::optional<NearestCenter> CertifiedPrefilter<T>::nearest(const T* x, const TileSet<T>& tiles,
                                                            const CenterPairs<T>& centers,
                                                            float start,
                                                            PrefilterCounts* counts) const {
  PrefilterCounts local;
  PrefilterCounts& seen = counts != nullptr ? *counts : local;
  seen = {};
  Scratch scratch;
  if (!prepare(x, scratch)) {
    seen.used_full_scan = true;
    return std::nullopt;
  }
  kernels_->first_stage(centers_, rule_, &scratch.stage, 1);
  return finish(x, scratch, tiles, centers, start, seen);
}

namespace {

// Asks for the `n_values` values from `values` to be brought into the cache
// while other work goes on: a batch's next rows are fetched while the
// current ones are searched, so a batch read from memory does not wait for
// each row as it comes. At most kMaxPrefetchBytes, the rest left to the
// hardware's own prefetching.
template <typename T>
void prefetch_values(const T* values, std::size_t n_values) {
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kMaxPrefetchBytes = 64 * 1024;
  const auto* bytes = reinterpret_cast<const char*>(values);
  const std::size_t n_bytes = std::min(n_values * sizeof(T), kMaxPrefetchBytes);
  for (std::size_t offset = 0; offset < n_bytes; offset += kLine) {
    __builtin_prefetch(bytes + offset, 0, 3);
  }
}

}  // namespace

template <typename T>
typename CertifiedPrefilter<T>::Scratch* CertifiedPrefilter<T>::batch_scratch() {
  // kFirstStageRows scratches are too large for the stack: each thread keeps
  // its own, allocated once. Not zeroed: every byte read is written first.
  thread_local const std::unique_ptr<Scratch[]> scratch =
      std::make_unique_for_overwrite<Scratch[]>(kFirstStageRows);
  return scratch.get();
}

template <typename T>
void CertifiedPrefilter<T>::nearest_batch(const T* rows, std::size_t n_rows,
                                          const TileSet<T>& tiles, const CenterPairs<T>& centers,
                                          float start, std::optional<NearestCenter>* out) const {
  Scratch* const scratch = batch_scratch();
  FirstStage stages[kFirstStageRows];
  std::size_t members[kFirstStageRows];
  const std::size_t dim = centers_.dim;
  std::size_t row = 0;
  while (row < n_rows) {
    // Gather up to kFirstStageRows queries inside the domain; the others
    // are left to the full scan.
    std::size_t n = 0;
    for (; row < n_rows && n < kFirstStageRows; ++row) {
      out[row] = std::nullopt;
      if (prepare(rows + row * dim, scratch[n])) members[n++] = row;
    }
    // The next group's rows arrive while this group is searched.
    prefetch_values(rows + row * dim, std::min(kFirstStageRows, n_rows - row) * dim);
    for (std::size_t i = 0; i < n; ++i) stages[i] = scratch[i].stage;
    if (n > 0) kernels_->first_stage(centers_, rule_, stages, n);
    for (std::size_t i = 0; i < n; ++i) {
      PrefilterCounts seen;
      scratch[i].stage = stages[i];
      out[members[i]] = finish(rows + members[i] * dim, scratch[i], tiles, centers, start, seen);
    }
  }
}

template class CertifiedPrefilter<float>;
template class CertifiedPrefilter<double>;

}  // namespace solvane
