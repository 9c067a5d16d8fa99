#include "distance/search/prefilter_bounds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace solvane {

namespace {

// float32's unit roundoff.
constexpr double kUnit = 0x1p-24;
// Each step of a helper computed in double (at most three operations on
// non-negative values, each off by at most 2^-53 relatively) is raised by this.
constexpr double kDoubleStep = 1 + 0x1p-40;
// Coefficients are raised by (1 + 8u) so that evaluating E_j in float32
// (three roundings per term) cannot take it below the real bound.
constexpr double kEvaluationSlack = 1 + 8 * kUnit;
// 4u from the rounded norms, their sum and the subtraction, and 0.01u for the
// second-order terms and the double sums of the norms.
constexpr double kNormSumCoefficient = 4.01 * kUnit;

double absolute_error(std::size_t dim) {
  return (4.0 * static_cast<double>(dim) + 256.0) * 0x1p-126;
}

}  // namespace

bool in_prefilter_domain(double max_abs) {
  return max_abs == 0.0 || (max_abs >= kDomainLow && max_abs <= kDomainHigh);
}

float round_up_to_float(double value) {
  const float rounded = static_cast<float>(value);
  if (!(static_cast<double>(rounded) < value)) return rounded;
  // The next float up, as std::nextafter(rounded, +inf) gives it, by its bits
  // (a call into the maths library each time cost more than the rest). Here
  // rounded < value, so rounded is neither NaN nor +inf: a positive float
  // steps up its bits, a negative one down, zero goes to the least subnormal.
  if (rounded == 0.0f) return std::numeric_limits<float>::denorm_min();
  const auto bits = std::bit_cast<std::uint32_t>(rounded);
  return std::bit_cast<float>(rounded > 0.0f ? bits + 1 : bits - 1);
}

double norm_upper_bound(double sum, std::size_t n_terms) {
  // Each term passes through at most three roundings and the sum through
  // n_terms - 1 more, so (n_terms + 8) * 2^-53 with room to spare covers the
  // sum; the square root adds one rounding of its own.
  const double slack = 1 + std::max(0x1p-40, static_cast<double>(n_terms + 8) * 0x1p-52);
  return std::sqrt(sum * slack) * slack;
}

double gamma_f32(double n) { return n * kUnit / (1 - n * kUnit) * kDoubleStep * kDoubleStep; }

ErrorRule::ErrorRule(int n_product_roundings, std::size_t dim, double error_scale)
    : gamma_(gamma_f32(n_product_roundings)),
      raise_(error_scale * kEvaluationSlack * kDoubleStep * kDoubleStep * kDoubleStep),
      b_(round_up_to_float(kNormSumCoefficient * raise_)),
      absolute_(round_up_to_float(absolute_error(dim) * raise_)) {}

ErrorCoefficients ErrorRule::for_query(double x_norm, double rho) const {
  const double dot = 2 * (1 + kUnit);
  ErrorCoefficients c;
  c.b = b_;
  c.r = round_up_to_float(dot * x_norm * raise_);
  c.q = round_up_to_float(dot * (rho + gamma_ * (x_norm + rho) * kDoubleStep) * raise_);
  c.absolute = absolute_;
  return c;
}

ErrorCoefficients error_coefficients(double x_norm, double rho, int n_product_roundings,
                                     std::size_t dim, double error_scale) {
  return ErrorRule(n_product_roundings, dim, error_scale).for_query(x_norm, rho);
}

namespace {

// The relative error of the exact kernel's float32 result against the real
// squared distance, all terms being non-negative.
double exact_kernel_error(std::size_t dim, bool float64_sums) {
  if (!float64_sums) {
    // Every term of the float32 kernel passes through the rounded difference
    // (twice, once squared), the square, d/8 - 1 lane additions, S = Q + P,
    // two levels of the final reduction and up to d mod 8 tail additions.
    return gamma_f32(static_cast<double>(dim / 8 + dim % 8 + 5));
  }
  // The float64 kernel: the same count for blocks of four with one level of
  // final reduction, in double, then one rounding to float32.
  const double n = static_cast<double>(dim / 4 + dim % 4 + 4);
  const double gamma_f64 = n * 0x1p-53 / (1 - n * 0x1p-53);
  return (kUnit + gamma_f64 * (1 + kUnit)) * kDoubleStep * kDoubleStep;
}

}  // namespace

ThresholdRule::ThresholdRule(std::size_t dim, bool float64_sums, double error_scale)
    : unit_(kUnit * error_scale),
      gamma_exact_(exact_kernel_error(dim, float64_sums) * error_scale),
      // Squares lost to underflow (float32 kernel) or the rounding of a
      // subnormal sum to float32 (float64 kernel) and its squares, which
      // lose at most 2^-1074 each.
      underflow_(static_cast<double>(dim) * 0x1p-149 * error_scale),
      absolute_(absolute_error(dim) * error_scale) {}

float ThresholdRule::threshold(float min_hi) const {
  // Some center has D_j <= upper_real, hence min F <= upper_exact; a
  // minimiser of F then has D_j below the returned value.
  const double upper_real =
      (std::max(static_cast<double>(min_hi), 0.0) / (1 - unit_) + absolute_) * kDoubleStep;
  const double upper_exact = (upper_real * (1 + gamma_exact_) + underflow_) * kDoubleStep;
  const double theta = ((upper_exact + underflow_) / (1 - gamma_exact_) + absolute_) * kDoubleStep;
  return round_up_to_float(theta);
}

}  // namespace solvane
