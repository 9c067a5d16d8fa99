#pragma once

#include <cstddef>

namespace solvane {

// The error bounds of the int8 prefilter, derived step by step in
// distance/search/certified_prefilter.md. Every helper here errs upward: a
// bound evaluated in floating point is never smaller than the real-number
// bound it stands for.

// Values of a center or query whose largest magnitude lies outside
// [kDomainLow, kDomainHigh] (zero excepted), or that are not finite, are left
// to the exact scan: inside it no intermediate overflows and no scale product
// leaves the normal range.
inline constexpr double kDomainLow = 0x1p-40;
inline constexpr double kDomainHigh = 0x1p40;
// Longest vector the prefilter takes: the int32 dots stay exact
// (255 * 127 * d < 2^31), and a query's two quantised copies (one byte per
// value each) stay small enough for the stack.
inline constexpr std::size_t kMaxPrefilterDim = 16384;

// Whether a largest magnitude `max_abs` (NaN when a value is not finite) lies
// in the prefilter's domain.
bool in_prefilter_domain(double max_abs);

// The smallest float not below `value`.
float round_up_to_float(double value);

// Upper bound of sqrt(sum) for a sum of `n_terms` non-negative double terms
// accumulated in any order, covering the rounding of the terms, the sum and
// the square root.
double norm_upper_bound(double sum, std::size_t n_terms);

// gamma_n = n u / (1 - n u) for float32's unit roundoff u = 2^-24, rounded up.
double gamma_f32(double n);

// Per-query coefficients of the error bound of one approximate squared
// distance: E_j = b * B_j + r * r_j + q * q_j + absolute, where B_j is the
// rounded sum of the two squared norms, r_j >= |c_j - c^_j| and
// q_j >= |c^_j|. Evaluating E_j in float32 in that grouping stays above the
// real bound.
struct ErrorCoefficients {
  float b = 0;
  float r = 0;
  float q = 0;
  float absolute = 0;
};

// The coefficients for a query with |x| <= x_norm and |x - x^| <= rho, whose
// scale products pass through `n_product_roundings` roundings. `error_scale`
// multiplies every error term: 1 in the engine, smaller only in tests that
// show a shrunken bound gives wrong answers.
ErrorCoefficients error_coefficients(double x_norm, double rho, int n_product_roundings,
                                     std::size_t dim, double error_scale);

// error_coefficients for one stage of one center set, with the terms that
// depend on no query (b, the absolute term and the factors of r and q)
// computed once: for(x_norm, rho) gives exactly
// error_coefficients(x_norm, rho, n_product_roundings, dim, error_scale).
class ErrorRule {
 public:
  ErrorRule(int n_product_roundings, std::size_t dim, double error_scale);
  ErrorCoefficients for_query(double x_norm, double rho) const;

 private:
  double gamma_;  // gamma of the scale products' roundings
  double raise_;  // error_scale and the evaluation's slack
  float b_;
  float absolute_;
};

// From the smallest upper bound of any candidate's approximate distance to
// the threshold that the lower bound of every minimiser of the exact float32
// distance stays under. Fixed per center set. `float64_sums`: the exact
// distance is the float64 kernel's sum rounded to float32 (the float64
// engine) rather than the float32 kernel's.
class ThresholdRule {
 public:
  ThresholdRule(std::size_t dim, bool float64_sums, double error_scale);
  // `min_hi` is the smallest rounded upper bound D~_j + E_j seen so far.
  float threshold(float min_hi) const;

 private:
  double unit_;         // u, scaled
  double gamma_exact_;  // relative error of the exact kernel's float32 result
  double underflow_;    // d * 2^-149
  double absolute_;     // the absolute term of E_j
};

// ThresholdRule::threshold as a search block by block asks it: the smallest
// upper bound only falls, and after the first blocks rarely, so the last
// answer is kept and recomputed only for a new `min_hi`. Gives exactly
// threshold(min_hi) every time.
class RunningThreshold {
 public:
  // Unusable until assigned one made from a rule (arrays of them need it).
  RunningThreshold() = default;
  explicit RunningThreshold(const ThresholdRule& rule) : rule_(&rule) {}
  float operator()(float min_hi) {
    // A NaN never equals the last value, so it is passed on as it comes.
    if (!(min_hi == last_min_hi_)) {
      last_min_hi_ = min_hi;
      last_threshold_ = rule_->threshold(min_hi);
    }
    return last_threshold_;
  }

 private:
  const ThresholdRule* rule_ = nullptr;
  float last_min_hi_ = __builtin_nanf("");
  float last_threshold_ = 0;
};

}  // namespace solvane
