/*
 * Converts float or double centers into int8 levels plus the per-center values of the error bound.
 * Each center is checked first, then its levels go to rows and its bound values are appended in
 * center order, so index j means the same center in every array. The panels are filled last
 * because they are copied from the finished rows. One center outside the domain rejects the whole
 * set.
 */
#include "distance/search/int8_centers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distance/search/prefilter_bounds.h"

namespace solvane {

namespace {

template <typename T>
T max_magnitude(const T* values, std::size_t n) {
  T max_abs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const T magnitude = std::fabs(values[i]);
    // The negated test also catches NaN, which std::max would silently drop because max_abs < NaN
    // is false.
    if (!(magnitude <= std::numeric_limits<T>::max())) return std::numeric_limits<T>::quiet_NaN();
    max_abs = std::max(max_abs, magnitude);
  }
  return max_abs;
}

// Writes cq and the bound's values of one center.
template <typename T>
void quantise_center(const T* c, std::size_t dim, std::int8_t* cq, T max_abs, Int8Centers& out) {
  // Rounding the scale to float costs no rigor: the residual below is measured against this
  // rounded scale, not the exact quotient.
  const auto scale = static_cast<float>(max_abs / T(127));
  // An all-zero center gets inverse 0; dividing would give infinity, and 0 times infinity is NaN,
  // which has no int8 level.
  const T inverse = max_abs == T(0) ? T(0) : T(127) / max_abs;
  double squared_norm = 0, residual = 0, quantised = 0;
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    // With max_abs 2.54 the inverse is 50, so 2.54 becomes level 127 and -1.0 becomes -50.
    const T level = std::clamp(std::nearbyint(c[i] * inverse), T(-127), T(127));
    cq[i] = static_cast<std::int8_t>(level);
    sum += cq[i];
    const double value = c[i];
    squared_norm += value * value;
    // For float32 values exact in double: both operands are multiples of a
    // common power of two no smaller than a quarter ulp of the scale, and the
    // difference stays within 2^36 of those. For float64 values one rounding,
    // relative to the difference itself.
    const double error = value - static_cast<double>(scale) * static_cast<double>(level);
    residual += error * error;
    quantised += static_cast<double>(level) * static_cast<double>(level);
  }
  const double scale_squared = static_cast<double>(scale) * scale;
  out.scale.push_back(scale);
  out.squared_norm.push_back(static_cast<float>(squared_norm));
  out.residual_norm.push_back(round_up_to_float(norm_upper_bound(residual, dim)));
  out.quantised_norm.push_back(round_up_to_float(norm_upper_bound(scale_squared * quantised, 1)));
  out.level_sum.push_back(sum);
}

void fill_panels(Int8Centers& out) {
  out.panels.assign(out.n_panels * out.n_groups, Int8Lanes{});
  const std::size_t stride = out.row_stride();
  for (std::size_t j = 0; j < out.n_centers; ++j) {
    // Center 300 lands in block 2, panel 2 (44 / 16), lane 12, so its values fill bytes 48 to 51
    // of that panel's entry in each group. A last block of only three panels has width 3, and its
    // groups are then three entries apart, not eight.
    const std::size_t b = j / Int8Centers::kBlockCenters;
    const std::size_t p = j % Int8Centers::kBlockCenters / Int8Centers::kPanelCenters;
    const std::size_t lane = j % Int8Centers::kPanelCenters;
    const std::size_t width = out.block_panels(b);
    Int8Lanes* first = out.panels.data() + b * Int8Centers::kBlockPanels * out.n_groups;
    for (std::size_t g = 0; g < out.n_groups; ++g) {
      std::copy_n(out.rows.data() + j * stride + 4 * g, 4, first[g * width + p].values + 4 * lane);
    }
  }
}

}  // namespace

template <typename T>
std::optional<Int8Centers> quantise_centers(const T* rows, std::size_t n_centers,
                                            std::size_t dim) {
  if (dim == 0 || dim > kMaxPrefilterDim) return std::nullopt;
  Int8Centers out;
  out.n_centers = n_centers;
  out.dim = dim;
  out.n_groups = (dim + 3) / 4;
  out.n_panels = (n_centers + Int8Centers::kPanelCenters - 1) / Int8Centers::kPanelCenters;
  // The zero fill matters when dim is not a multiple of 4: the extra bytes multiply the query's
  // padding bias and must add nothing to the dot.
  out.rows.assign(n_centers * out.row_stride(), 0);
  for (std::size_t j = 0; j < n_centers; ++j) {
    const T* c = rows + j * dim;
    const T max_abs = max_magnitude(c, dim);
    if (!in_prefilter_domain(max_abs)) return std::nullopt;
    quantise_center(c, dim, out.rows.data() + j * out.row_stride(), max_abs, out);
  }
  // Kernels load these arrays in whole registers, so 20 centers need 32 entries.
  const std::size_t padded = out.n_panels * Int8Centers::kPanelCenters;
  out.scale.resize(padded, 0.0f);
  out.squared_norm.resize(padded, std::numeric_limits<float>::infinity());
  out.residual_norm.resize(padded, 0.0f);
  out.quantised_norm.resize(padded, 0.0f);
  out.level_sum.resize(padded, 0);
  fill_panels(out);
  return out;
}

template std::optional<Int8Centers> quantise_centers(const float*, std::size_t, std::size_t);
template std::optional<Int8Centers> quantise_centers(const double*, std::size_t, std::size_t);

}  // namespace solvane
