/*
 * Computes distance metrics element by element with float64 accumulation, or over packed bits with
 * integer counts. load() turns each stored element into a double, moments() gathers the sums that
 * the inner-product, cosine and Pearson kernels draw on, and count_bits() does the same for the
 * bit-set kernels. Table kernels write a float64 through a pointer, while portable ones round to
 * float32 on return. The kernels keep no state between calls.
 */
#include "distance/generic_kernels.h"

#include <bit>
#include <cmath>
#include <numbers>

namespace solvane {

// Splits the pattern into 1 sign, 5 exponent and 10 mantissa bits. A double holds every finite
// half value exactly, so the conversion does not round.
double half_to_double(std::uint16_t bits) {
  const int sign = (bits >> 15) != 0 ? -1 : 1;
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  // Subnormals have no implicit leading bit and count in units of 2^-24. Zero also lands here and
  // keeps its sign, since -1 * 0.0 is -0.0.
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa == 0 ? sign * HUGE_VAL : std::nan("");
  // 0x400 restores the implicit leading bit, and 25 is the exponent bias 15 plus the 10 mantissa
  // bits. For 0x3c00 the exponent is 15 and the mantissa 0, giving 1024 * 2^-10 = 1.
  return sign * std::ldexp(mantissa | 0x400, exponent - 25);
}

// A bfloat16 is the upper half of a float32, so shifting in 16 zero bits keeps the value: 0x3f80
// becomes 0x3f800000, which is 1.0.
double bfloat16_to_double(std::uint16_t bits) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

namespace {

// The tag types let two formats with the same 16-bit storage pick different conversions at compile
// time.
template <typename Scalar>
double load(const void* p, std::uint64_t i) {
  const Scalar value = static_cast<const Scalar*>(p)[i];
  if constexpr (std::is_same_v<Scalar, Half>) {
    return half_to_double(value.bits);
  } else if constexpr (std::is_same_v<Scalar, BFloat16>) {
    return bfloat16_to_double(value.bits);
  } else {
    return static_cast<double>(value);
  }
}

struct Moments {
  double ab = 0, aa = 0, bb = 0, sum_a = 0, sum_b = 0;
};

template <typename Scalar>
Moments moments(const void* a, const void* b, std::uint64_t n) {
  Moments m;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double x = load<Scalar>(a, i), y = load<Scalar>(b, i);
    m.ab += x * y, m.aa += x * x, m.bb += y * y, m.sum_a += x, m.sum_b += y;
  }
  return m;
}

// Takes sums rather than vectors, so Pearson can pass centred ones. The zero tests prevent a
// division by zero: two zero vectors are at distance 0, and a zero vector is at distance 1 from a
// non-zero one.
double cosine_distance(double ab, double aa, double bb) {
  if (aa == 0 && bb == 0) return 0;
  if (aa == 0 || bb == 0) return 1;
  return 1 - ab / std::sqrt(aa * bb);
}

struct BitCounts {
  std::uint64_t differ = 0, both = 0, either = 0, a = 0, b = 0;
};

// n counts bytes. For the single bytes 1100 and 0110 (binary) the result is differ 2, both 1,
// either 3, a 2 and b 2.
BitCounts count_bits(const void* a, const void* b, std::uint64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  BitCounts c;
  for (std::uint64_t i = 0; i < n; ++i) {
    c.differ += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(x[i] ^ y[i])));
    c.both += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(x[i] & y[i])));
    c.either += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(x[i] | y[i])));
    c.a += static_cast<std::uint64_t>(std::popcount(x[i]));
    c.b += static_cast<std::uint64_t>(std::popcount(y[i]));
  }
  return c;
}

// Two empty sets would divide 0 by 0 and are defined as equal. With both = 1 and either = 3 the
// distance is 1 - 1/3, about 0.667.
double jaccard(const BitCounts& c) {
  return c.either == 0 ? 0.0 : 1.0 - static_cast<double>(c.both) / static_cast<double>(c.either);
}

}  // namespace

template <typename Scalar>
void squared_euclidean_kernel(const void* a, const void* b, std::uint64_t n, double* result) {
  double sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double d = load<Scalar>(a, i) - load<Scalar>(b, i);
    sum += d * d;
  }
  *result = sum;
}

template <typename Scalar>
void inner_product_kernel(const void* a, const void* b, std::uint64_t n, double* result) {
  *result = moments<Scalar>(a, b, n).ab;
}

template <typename Scalar>
void cosine_kernel(const void* a, const void* b, std::uint64_t n, double* result) {
  const Moments m = moments<Scalar>(a, b, n);
  *result = cosine_distance(m.ab, m.aa, m.bb);
}

void hamming_bits_kernel(const void* a, const void* b, std::uint64_t n, double* result) {
  *result = static_cast<double>(count_bits(a, b, n).differ);
}

void jaccard_bits_kernel(const void* a, const void* b, std::uint64_t n, double* result) {
  *result = jaccard(count_bits(a, b, n));
}

template <typename Scalar>
float squared_euclidean_portable(const void* a, const void* b, std::uint64_t n) {
  double result = 0;
  squared_euclidean_kernel<Scalar>(a, b, n, &result);
  return static_cast<float>(result);
}

template <typename Scalar>
float inner_product_distance_portable(const void* a, const void* b, std::uint64_t n) {
  // The subtraction runs in float64 before the single rounding, whereas reversing_invoker rounds
  // the product first, so the two paths may differ in the last bits.
  return static_cast<float>(1 - moments<Scalar>(a, b, n).ab);
}

template <typename Scalar>
float cosine_portable(const void* a, const void* b, std::uint64_t n) {
  const Moments m = moments<Scalar>(a, b, n);
  return static_cast<float>(cosine_distance(m.ab, m.aa, m.bb));
}

template <typename Scalar>
float pearson_portable(const void* a, const void* b, std::uint64_t n) {
  if (n == 0) return 0;
  const Moments m = moments<Scalar>(a, b, n);
  const double count = static_cast<double>(n);
  // Centres the raw sums without a second pass; the missing factor 1/n cancels in the cosine. For
  // a = (1, 2, 3) and b = (2, 4, 6), cov = 28 - 24 = 4, var_a = 14 - 12 = 2 and var_b = 56 - 48 =
  // 8, so the distance is 1 - 4 / sqrt(16) = 0.
  const double cov = m.ab - m.sum_a * m.sum_b / count;
  const double var_a = m.aa - m.sum_a * m.sum_a / count;
  const double var_b = m.bb - m.sum_b * m.sum_b / count;
  return static_cast<float>(cosine_distance(cov, var_a, var_b));
}

// Averages the divergence of each input from their mean, using natural logarithms. For (1, 0) and
// (0, 1) both elements add log 2, and half the sum is about 0.693. The inputs are not normalised
// here.
template <typename Scalar>
float divergence_portable(const void* a, const void* b, std::uint64_t n) {
  // Terms with a zero probability contribute nothing (0 log 0 = 0).
  auto kl_term = [](double p, double mean) { return p > 0 ? p * std::log(p / mean) : 0.0; };
  double sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double p = load<Scalar>(a, i), q = load<Scalar>(b, i);
    const double mean = (p + q) / 2;
    sum += kl_term(p, mean) + kl_term(q, mean);
  }
  return static_cast<float>(sum / 2);
}

template <typename Scalar>
float haversine_portable(const void* a, const void* b, std::uint64_t n) {
  // Only elements 0 and 1 are read, so further dimensions are ignored.
  if (n < 2) return 0;
  constexpr double kRadians = std::numbers::pi / 180.0;
  const double lat1 = load<Scalar>(a, 0) * kRadians, lon1 = load<Scalar>(a, 1) * kRadians;
  const double lat2 = load<Scalar>(b, 0) * kRadians, lon2 = load<Scalar>(b, 1) * kRadians;
  const double half_dlat = std::sin((lat2 - lat1) / 2), half_dlon = std::sin((lon2 - lon1) / 2);
  const double h = half_dlat * half_dlat + std::cos(lat1) * std::cos(lat2) * half_dlon * half_dlon;
  // Rounding can push h slightly above 1, where asin would return NaN.
  return static_cast<float>(2 * std::asin(std::sqrt(std::fmin(1.0, h))));
}

float hamming_bits_portable(const void* a, const void* b, std::uint64_t n) {
  return static_cast<float>(count_bits(a, b, n).differ);
}

float jaccard_bits_portable(const void* a, const void* b, std::uint64_t n) {
  return static_cast<float>(jaccard(count_bits(a, b, n)));
}

float sorensen_bits_portable(const void* a, const void* b, std::uint64_t n) {
  const BitCounts c = count_bits(a, b, n);
  const std::uint64_t total = c.a + c.b;
  // A shared bit is counted in both a and b, hence the factor 2: both = 1 with two bits set on
  // each side gives 1 - 2/4 = 0.5.
  return total == 0 ? 0.0f
                    : static_cast<float>(1.0 - 2.0 * static_cast<double>(c.both) /
                                                   static_cast<double>(total));
}

#define SOLVANE_INSTANTIATE_GENERIC_KERNELS(Scalar)                                                \
  template void squared_euclidean_kernel<Scalar>(const void*, const void*, std::uint64_t,          \
                                                 double*);                                         \
  template void inner_product_kernel<Scalar>(const void*, const void*, std::uint64_t, double*);    \
  template void cosine_kernel<Scalar>(const void*, const void*, std::uint64_t, double*);           \
  template float squared_euclidean_portable<Scalar>(const void*, const void*, std::uint64_t);      \
  template float inner_product_distance_portable<Scalar>(const void*, const void*, std::uint64_t); \
  template float cosine_portable<Scalar>(const void*, const void*, std::uint64_t);                 \
  template float pearson_portable<Scalar>(const void*, const void*, std::uint64_t);                \
  template float divergence_portable<Scalar>(const void*, const void*, std::uint64_t);             \
  template float haversine_portable<Scalar>(const void*, const void*, std::uint64_t);

// The header only declares the templates, so other files link against these instantiations; a new
// element type needs its own line here.
SOLVANE_INSTANTIATE_GENERIC_KERNELS(std::int8_t)
SOLVANE_INSTANTIATE_GENERIC_KERNELS(Half)
SOLVANE_INSTANTIATE_GENERIC_KERNELS(BFloat16)
SOLVANE_INSTANTIATE_GENERIC_KERNELS(float)
SOLVANE_INSTANTIATE_GENERIC_KERNELS(double)

#undef SOLVANE_INSTANTIATE_GENERIC_KERNELS

}  // namespace solvane
