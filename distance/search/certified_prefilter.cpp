#include "distance/search/certified_prefilter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "distance/capabilities.h"
#include "distance/search/int8_search.h"
#include "distance/search/kernel_variant.h"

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

bool int8_search_supported() {
  return detect_kernel_variant() == KernelVariant::kAvx512 && has_avx512_int8_dot();
}

std::size_t keep_candidates_under(const Candidates& c, std::size_t n, float threshold) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (c.lower[i] <= threshold) {
      c.index[kept] = c.index[i];
      c.dot[kept] = c.dot[i];
      c.lower[kept] = c.lower[i];
      ++kept;
    }
  }
  return kept;
}

std::optional<CertifiedPrefilter> CertifiedPrefilter::build(const float* centers,
                                                            std::size_t n_centers, std::size_t dim,
                                                            double error_scale) {
  if (!int8_search_supported()) return std::nullopt;
  std::optional<Int8Centers> quantised = quantise_centers(centers, n_centers, dim);
  if (!quantised) return std::nullopt;
  return CertifiedPrefilter(std::move(*quantised), error_scale);
}

CertifiedPrefilter::CertifiedPrefilter(Int8Centers centers, double error_scale)
    : centers_(std::move(centers)), rule_(centers_.dim, error_scale), error_scale_(error_scale) {}

std::size_t CertifiedPrefilter::memory_bytes() const {
  const std::size_t per_center = centers_.scale.size() *
                                 (sizeof(float) * 4 + sizeof(std::int32_t));
  return centers_.panels.size() * sizeof(Int8Lanes) + centers_.rows.size() + per_center;
}

std::optional<NearestCenter> CertifiedPrefilter::nearest(const float* x,
                                                         const TileSet<float>& tiles,
                                                         const CenterPairs<float>& centers,
                                                         float start,
                                                         PrefilterCounts* counts) const {
  PrefilterCounts local;
  PrefilterCounts& seen = counts != nullptr ? *counts : local;
  seen = {};
  const Int8Centers& c = centers_;
  const std::size_t dim = c.dim;

  alignas(64) std::uint8_t unsigned_query[kMaxPrefilterDim];
  Int8Query query;
  if (!quantise_query(x, dim, c.n_groups, unsigned_query, &query)) {
    seen.used_full_scan = true;
    return std::nullopt;
  }

  std::int32_t index[kMaxCandidates], dot[kMaxCandidates];
  float lower[kMaxCandidates];
  const Candidates candidates{index, dot, lower, kMaxCandidates};
  FirstStage first;
  first.scale = query.scale;
  first.squared_norm = query.squared_norm;
  first.error =
      error_coefficients(query.norm, query.residual, kFirstStageRoundings, dim, error_scale_);
  first.rule = &rule_;
  float min_upper = 0;
  std::size_t n = first_stage_candidates(c, unsigned_query, first, candidates, &min_upper);
  if (n > kMaxCandidates) {
    seen.used_full_scan = true;
    return std::nullopt;
  }
  // Earlier blocks were kept under looser thresholds; apply the final one.
  const float threshold = rule_.threshold(min_upper);
  n = keep_candidates_under(candidates, n, threshold);
  seen.first_stage = n;

  if (n > kDirectRecompute && query.residual > 0) {
    alignas(64) std::uint8_t unsigned_residual[kMaxPrefilterDim];
    const double rho = quantise_residual(x, dim, c.n_groups, query.scale, unsigned_query,
                                         unsigned_residual);
    const ErrorCoefficients e =
        error_coefficients(query.norm, rho, kSecondStageRoundings, dim, error_scale_);
    float upper = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      const auto j = static_cast<std::size_t>(index[i]);
      const std::int32_t fine =
          int8_row_dot(unsigned_residual, c.rows.data() + j * c.row_stride(), c.row_stride()) -
          c.offset[j];
      // x^ . c^_j = t s_j (dot + fine / 256), with 256 dot + fine exact in 64 bits.
      const std::int64_t combined = std::int64_t{256} * dot[i] + fine;
      const float ts = query.scale * c.scale[j];
      const float product = ts * static_cast<float>(combined) * 0x1p-8f;
      const float norms = query.squared_norm + c.squared_norm[j];
      const float approx = norms - (product + product);
      const float error = (e.b * norms + e.r * c.residual_norm[j]) +
                          (e.q * c.quantised_norm[j] + e.absolute);
      lower[i] = approx - error;
      upper = std::min(upper, approx + error);
    }
    n = keep_candidates_under(candidates, n, rule_.threshold(upper));
  }
  seen.second_stage = n;

  // The full scan's rule over the survivors, in increasing index order.
  NearestCenter best{-1, start};
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t j = index[i];
    const float distance = center_distance(tiles, centers, x, static_cast<std::size_t>(j));
    if (distance < best.squared_distance) best = {j, distance};
  }
  return best;
}

}  // namespace solvane
