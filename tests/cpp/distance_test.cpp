/*
 * Checks the distance kernels, the lookup that selects them and the CPU capability masks against
 * answers worked out separately. The squared Euclidean kernels must match, bit for bit, reference
 * sums that follow the same lane order. Other metrics are called through the DistanceMetric that
 * configure() returns and compared, within a tolerance, with plain float64 formulas or values
 * worked by hand. The capability tests feed made-up CPUID leaves and feature lists to the mask
 * functions, so apart from one look at the real processor they do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "distance/capabilities.h"
#include "distance/distance_metric.h"
#include "distance/euclidean_kernels.h"
#include "distance/generic_kernels.h"
#include "distance/invokers.h"
#include "test_util.h"

namespace solvane {
namespace {

using testing::bits;

// The float32 order written out independently with arrays: lanes 0-3 of each
// block of eight into P, lanes 4-7 into Q, S = Q + P, (S0 + S2) + (S1 + S3), tail.
float reference_f32(const std::vector<float>& a, const std::vector<float>& b) {
  // m is n rounded down to a whole number of blocks: n = 17 gives m = 16 and one tail element, n =
  // 7 gives m = 0 and only a tail.
  const std::size_t n = a.size(), m = n / 8 * 8;
  float p[4] = {}, q[4] = {};
  for (std::size_t k = 0; k < m; k += 8) {
    for (int j = 0; j < 4; ++j) {
      const float dp = a[k + j] - b[k + j], dq = a[k + 4 + j] - b[k + 4 + j];
      p[j] += dp * dp;
      q[j] += dq * dq;
    }
  }
  float s[4];
  for (int j = 0; j < 4; ++j) s[j] = q[j] + p[j];
  // The lanes are folded before the tail is added. Adding tail elements to a lane instead would
  // round differently and break the bitwise comparison.
  float t = m == 0 ? 0.0f : (s[0] + s[2]) + (s[1] + s[3]);
  for (std::size_t i = m; i < n; ++i) t += (a[i] - b[i]) * (a[i] - b[i]);
  return t;
}

// The float64 order uses blocks of four: lanes 0-1 go into p and lanes 2-3 into q, then (q0 + p0)
// + (q1 + p1), then the tail from left to right.
double reference_f64(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = a.size(), m = n / 4 * 4;
  double p[2] = {}, q[2] = {};
  for (std::size_t k = 0; k < m; k += 4) {
    for (int j = 0; j < 2; ++j) {
      const double dp = a[k + j] - b[k + j], dq = a[k + 2 + j] - b[k + 2 + j];
      p[j] += dp * dp;
      q[j] += dq * dq;
    }
  }
  double t = m == 0 ? 0.0 : (q[0] + p[0]) + (q[1] + p[1]);
  for (std::size_t i = m; i < n; ++i) t += (a[i] - b[i]) * (a[i] - b[i]);
  return t;
}

// Values with many significant bits, so any change of order shows in the last bit.
template <typename T>
std::vector<T> awkward_values(std::size_t n, double seed) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The divisor cycles through 1 to 7, so neighbouring values differ in magnitude as well as in
    // their low bits.
    v[i] = static_cast<T>(std::sin(seed * static_cast<double>(i + 1)) * 1000.0 / (1.0 + static_cast<double>(i % 7)));
  }
  return v;
}

// For float32, 0, 1 and 7 have no full block, 8, 16 and 384 have no tail, and 9, 15 and 17 have
// both. For float64, 7 already means one block and a tail of three.
const std::size_t kDims[] = {0, 1, 7, 8, 9, 15, 16, 17, 384};

TEST(SquaredEuclidean, Float32FollowsTheFixedSummationOrder) {
  for (const std::size_t n : kDims) {
    SCOPED_TRACE(n);
    const auto a = awkward_values<float>(n, 1.3), b = awkward_values<float>(n, 2.9);
    // Exact comparison: the order is fixed, so any difference is a bug.
    EXPECT_EQ(bits(squared_euclidean_f32(a.data(), b.data(), n)), bits(reference_f32(a, b)));
    // Swapping the arguments only flips the sign of each difference, which is exact and vanishes
    // in the square, so even this comparison needs no tolerance.
    EXPECT_EQ(squared_euclidean_f32(a.data(), b.data(), n),
              squared_euclidean_f32(b.data(), a.data(), n));
    EXPECT_EQ(squared_euclidean_f32(a.data(), a.data(), n), 0.0f);
  }
}

TEST(SquaredEuclidean, Float64FollowsTheFixedSummationOrder) {
  for (const std::size_t n : kDims) {
    SCOPED_TRACE(n);
    const auto a = awkward_values<double>(n, 1.3), b = awkward_values<double>(n, 2.9);
    EXPECT_EQ(bits(squared_euclidean_f64(a.data(), b.data(), n)), bits(reference_f64(a, b)));
    EXPECT_EQ(squared_euclidean_f64(a.data(), b.data(), n),
              squared_euclidean_f64(b.data(), a.data(), n));
    EXPECT_EQ(squared_euclidean_f64(a.data(), a.data(), n), 0.0);
  }
}

TEST(SquaredEuclidean, KnownValues) {
  const std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9}, zeros(9, 0.0f);
  // The first eight squares fold to (26 + 58) + (40 + 80) = 204 and the tail adds 81. These are
  // small whole numbers, so float32 holds every step exactly.
  EXPECT_EQ(squared_euclidean_f32(a.data(), zeros.data(), 9), 285.0f);
  // Seven elements are all tail: a plain left-to-right sum.
  const std::vector<float> x = {1e8f, 1, 1, 1, 1, 1, 1}, y(7, 0.0f);
  float left_to_right = 0;
  for (const float v : x) left_to_right += v * v;
  EXPECT_EQ(squared_euclidean_f32(x.data(), y.data(), 7), left_to_right);
}

TEST(DistanceMetric, Float64SquaredDistanceIsNarrowedToFloat32) {
  const DistanceMetric metric = configure(1, kMetricSquaredEuclidean, kScalarFloat64);
  const double a[] = {std::sqrt(1.0 + 1e-12)}, b[] = {0.0};
  // The squared distance is about 1 + 1e-12, which float64 can tell from 1. Neighbouring float32
  // values near 1 are about 1e-7 apart, so narrowing has to land on exactly 1.0f.
  EXPECT_NE(squared_euclidean_f64(a, b, 1), 1.0);
  EXPECT_EQ(metric(a, b), 1.0f);
}

// Stands for the three invoker functions in the table below; the loop turns each value back into a
// function address.
enum class Invoker { kNarrowing, kReversing, kDirect };

// One expected lookup result. With has_kernel false, the kernel pointer must be null while the
// other fields are still filled in.
struct ConfigCase {
  char metric;
  std::uint8_t scalar;
  bool has_kernel;
  Invoker invoker;
};

TEST(DistanceMetric, ConfigurationOfEveryListedCombination) {
  std::vector<ConfigCase> cases;
  for (const std::uint8_t scalar : {kScalarInt8, kScalarFloat64, kScalarFloat32, kScalarFloat16,
                                    kScalarBFloat16}) {
    cases.push_back({kMetricCosine, scalar, true, Invoker::kNarrowing});
    cases.push_back({kMetricSquaredEuclidean, scalar, true, Invoker::kNarrowing});
    cases.push_back({kMetricInnerProduct, scalar, true, Invoker::kReversing});
    cases.push_back({kMetricPearson, scalar, true, Invoker::kDirect});
    // The int8 row stays in the table with has_kernel false, so the absence of a divergence kernel
    // for int8 is itself checked.
    cases.push_back({kMetricDivergence, scalar, scalar != kScalarInt8, Invoker::kDirect});
    const bool haversine = scalar == kScalarFloat32 || scalar == kScalarFloat64;
    cases.push_back({kMetricHaversine, scalar, haversine, Invoker::kDirect});
  }
  // The invoker depends on the pair, not on the metric alone: Hamming narrows on the bit type here
  // but is direct on float32 further down.
  cases.push_back({kMetricHamming, kScalarBits, true, Invoker::kNarrowing});
  cases.push_back({kMetricJaccard, kScalarBits, true, Invoker::kNarrowing});
  cases.push_back({kMetricTanimoto, kScalarBits, true, Invoker::kNarrowing});
  // Bit metrics off the bit type, and Sorensen on any type, come from the portable table.
  for (const std::uint8_t scalar : {kScalarBits, kScalarFloat32, std::uint8_t{99}}) {
    cases.push_back({kMetricSorensen, scalar, true, Invoker::kDirect});
  }
  cases.push_back({kMetricHamming, kScalarFloat32, true, Invoker::kDirect});
  cases.push_back({kMetricJaccard, kScalarInt8, true, Invoker::kDirect});
  // Combinations that neither table lists.
  cases.push_back({kMetricSquaredEuclidean, kScalarBits, false, Invoker::kDirect});
  // Scalar 99 has a kernel under Sorensen above and none here, so an unknown scalar is turned down
  // per metric, not as such.
  cases.push_back({kMetricSquaredEuclidean, 99, false, Invoker::kDirect});
  cases.push_back({'x', kScalarFloat32, false, Invoker::kDirect});

  for (const ConfigCase& c : cases) {
    // The scalar is a std::uint8_t, which a stream would print as a character; int{} makes the
    // trace show its number.
    SCOPED_TRACE(::testing::Message() << c.metric << " scalar " << int{c.scalar});
    // An unlisted pair is reported by a null kernel, not by an exception, so a caller has to look
    // at the kernel before calling the metric.
    const DistanceMetric metric = configure(16, c.metric, c.scalar);
    EXPECT_EQ(metric.kernel != nullptr, c.has_kernel);
    EXPECT_EQ(metric.capability, 1);
    EXPECT_EQ(metric.dimensions, 16u);
    EXPECT_EQ(metric.kernel_arg, 16u);
    EXPECT_EQ(metric.metric_kind, c.metric);
    EXPECT_EQ(metric.scalar_kind, c.scalar);
    // Rows without a kernel expect direct_invoker as well, so a non-null invoker does not show
    // that the metric can be called.
    const DistanceInvoker expected = c.invoker == Invoker::kNarrowing   ? &narrowing_invoker
                                     : c.invoker == Invoker::kReversing ? &reversing_invoker
                                                                        : &direct_invoker;
    EXPECT_EQ(metric.invoker, expected);
  }
}

// Straightforward float64 formulas that the other kernels are checked against.
struct Reference {
  static double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
  }
  static double sqeuclidean(const std::vector<double>& a, const std::vector<double>& b) {
    // Uses the expanded square, a different route from summing squared differences. For the float
    // vectors of DenseMetricsMatchFloat64Formulas it gives 14.3125 + 9 + 6.3125 = 29.625.
    return dot(a, a) - 2 * dot(a, b) + dot(b, b);
  }
  // Neither vector may be all zeros, since the quotient would then be 0 / 0 and the result NaN.
  static double cosine(const std::vector<double>& a, const std::vector<double>& b) {
    return 1 - dot(a, b) / std::sqrt(dot(a, a) * dot(b, b));
  }
  // Takes copies because it subtracts the means in place. Pearson distance is then the cosine
  // distance of the centred vectors, so a constant vector, centred to zeros, would give NaN.
  static double pearson(std::vector<double> a, std::vector<double> b) {
    double mean_a = 0, mean_b = 0;
    for (std::size_t i = 0; i < a.size(); ++i) mean_a += a[i], mean_b += b[i];
    mean_a /= static_cast<double>(a.size()), mean_b /= static_cast<double>(b.size());
    for (std::size_t i = 0; i < a.size(); ++i) a[i] -= mean_a, b[i] -= mean_b;
    return cosine(a, b);
  }
};

// Element encodings of values that every type holds exactly.
std::vector<std::uint16_t> as_half(const std::vector<double>& v) {
  std::vector<std::uint16_t> out;
  for (const double x : v) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(x));
    // Moves the exponent from float32's bias of 127 to float16's 15: 1.0 gives 15 and 65504 gives
    // 30. Only results from 1 to 30 are valid, as there is no handling of subnormals or overflow.
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    // Zero needs its own branch because its stored exponent of 0 would become -112. Otherwise
    // sign, exponent and the top ten fraction bits are joined: -0.5 gives 0x8000 | 14 << 10 =
    // 0xb800. The low 13 fraction bits are dropped, so they must be zero.
    out.push_back(x == 0 ? std::uint16_t{0}
                         : static_cast<std::uint16_t>(((bits >> 16) & 0x8000) |
                                                      (static_cast<std::uint32_t>(exponent) << 10) |
                                                      ((bits >> 13) & 0x3ff)));
  }
  return out;
}

std::vector<std::uint16_t> as_bfloat16(const std::vector<double>& v) {
  std::vector<std::uint16_t> out;
  for (const double x : v) {
    // A bfloat16 is the upper half of a float32, so 1.0f, 0x3f800000, becomes 0x3f80. This is
    // exact only when the lower 16 bits are zero.
    out.push_back(static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(x)) >> 16));
  }
  return out;
}

template <typename T>
std::vector<T> as(const std::vector<double>& v) {
  // The range constructor converts each element, and a conversion to an integer type drops the
  // fraction: as<std::int8_t> would turn 0.25 into 0.
  return std::vector<T>(v.begin(), v.end());
}

TEST(GenericKernels, SixteenBitLoadersDecodeExactly) {
  // 65504 is the largest finite float16 and 6.103515625e-05, 2^-14, the smallest normal one, so
  // both ends of the exponent range are decoded.
  const std::vector<double> values = {1.0, -0.5, 0.25, 2.0, 0.0, 65504.0, 6.103515625e-05};
  const auto half = as_half(values), bf16 = as_bfloat16(values);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(half_to_double(half[i]), values[i]);
  }
  EXPECT_EQ(half_to_double(0x0001), std::ldexp(1.0, -24));  // subnormal
  // An exponent field of all ones means infinity when the fraction is zero and NaN otherwise.
  // as_half cannot produce these patterns, so they are written out.
  EXPECT_TRUE(std::isinf(half_to_double(0x7c00)));
  EXPECT_TRUE(std::isnan(half_to_double(0x7e00)));
  // The list as a whole would not survive bfloat16: 65504 needs ten fraction bits and the format
  // keeps seven.
  EXPECT_EQ(bfloat16_to_double(bf16[0]), 1.0);
  EXPECT_EQ(bfloat16_to_double(bf16[1]), -0.5);
}

TEST(GenericKernels, DenseMetricsMatchFloat64Formulas) {
  const std::vector<double> a = {1, 2, -0.5, 0.25, 3}, b = {0.25, -0.5, 2, 1, -1};
  struct Typed {
    const char* name;
    std::uint8_t scalar;
    std::vector<std::uint8_t> bytes_a, bytes_b;
  };
  // Copies the raw bytes of a vector, so that one table can hold five element types. The scalar
  // code beside them tells the kernel how to read them.
  auto bytes = [](const auto& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    return std::vector<std::uint8_t>(p, p + v.size() * sizeof(v[0]));
  };
  // int8 takes whole numbers, so it gets its own vectors.
  const std::vector<double> ia = {1, 2, -3, 4, 5}, ib = {4, -3, 2, 1, -1};
  const Typed types[] = {
      {"float32", kScalarFloat32, bytes(as<float>(a)), bytes(as<float>(b))},
      {"float64", kScalarFloat64, bytes(a), bytes(b)},
      {"float16", kScalarFloat16, bytes(as_half(a)), bytes(as_half(b))},
      {"bfloat16", kScalarBFloat16, bytes(as_bfloat16(a)), bytes(as_bfloat16(b))},
      {"int8", kScalarInt8, bytes(as<std::int8_t>(ia)), bytes(as<std::int8_t>(ib))},
  };
  for (const Typed& t : types) {
    const bool is_int = t.scalar == kScalarInt8;
    const auto& x = is_int ? ia : a;
    const auto& y = is_int ? ib : b;
    // Inner product is expected as a distance, 1 minus the dot product. The float vectors have a
    // dot product of -4.5, so the expected value is 5.5.
    const struct {
      char metric;
      double expected;
    } metrics[] = {
        {kMetricSquaredEuclidean, Reference::sqeuclidean(x, y)},
        {kMetricInnerProduct, 1 - Reference::dot(x, y)},
        {kMetricCosine, Reference::cosine(x, y)},
        {kMetricPearson, Reference::pearson(x, y)},
    };
    for (const auto& m : metrics) {
      SCOPED_TRACE(::testing::Message() << t.name << " " << m.metric);
      const DistanceMetric metric = configure(x.size(), m.metric, t.scalar);
      // The kernels return float32 and may sum in another order than the formulas, so the match is
      // within a tolerance, not bitwise.
      EXPECT_NEAR(metric(t.bytes_a.data(), t.bytes_b.data()), m.expected, 1e-5);
    }
  }
}

TEST(GenericKernels, DivergenceAndHaversine) {
  // Jensen-Shannon divergence of disjoint distributions is ln 2; of equal ones, 0.
  const std::vector<float> p = {0.5f, 0.5f, 0, 0}, q = {0, 0, 0.5f, 0.5f};
  const DistanceMetric divergence = configure(4, kMetricDivergence, kScalarFloat32);
  // The midpoint is 0.25 everywhere, so each side contributes 2 * 0.5 * ln(0.5 / 0.25) = ln 2, and
  // so does their average. Every position has a zero on one side, which must add nothing: 0 * ln 0
  // computed directly is NaN.
  EXPECT_NEAR(divergence(p.data(), q.data()), std::numbers::ln2, 1e-6);
  EXPECT_EQ(divergence(p.data(), p.data()), 0.0f);

  // A quarter of the equator, and pole to pole.
  const double origin[] = {0, 0}, east[] = {0, 90}, north[] = {90, 0}, south[] = {-90, 0};
  // Coordinates are in degrees and the result is an angle in radians, with no earth radius
  // applied: 90 degrees of arc gives pi / 2.
  const DistanceMetric haversine = configure(2, kMetricHaversine, kScalarFloat64);
  EXPECT_NEAR(haversine(origin, east), std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(haversine(north, south), std::numbers::pi, 1e-6);
}

TEST(GenericKernels, BitSetMetrics) {
  // a holds bits {0, 1, 2, 8}, b holds {1, 2, 3}: 2 shared, 5 in the union, 3 differ.
  const std::uint8_t a[] = {0b0000'0111, 0b0000'0001}, b[] = {0b0000'1110, 0};
  struct Case {
    char metric;
    std::uint8_t scalar;
    double expected;
  };
  // Jaccard and Tanimoto give 1 - shared / union. Sorensen gives 1 - 2 * shared / (4 + 3), the sum
  // of both set sizes.
  const Case cases[] = {
      {kMetricHamming, kScalarBits, 3},        {kMetricJaccard, kScalarBits, 1 - 2.0 / 5},
      {kMetricTanimoto, kScalarBits, 1 - 2.0 / 5}, {kMetricSorensen, kScalarBits, 1 - 4.0 / 7},
      {kMetricHamming, kScalarInt8, 3},        {kMetricJaccard, kScalarFloat32, 1 - 2.0 / 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.metric << " scalar " << int{c.scalar});
    // The dimension 2 counts bytes, not bits or elements: the arrays hold two bytes, and the
    // float32 row reads the same two.
    EXPECT_NEAR(configure(2, c.metric, c.scalar)(a, b), c.expected, 1e-6);
  }
  // Two empty sets have an empty union, so the plain formula would divide 0 by 0. They must count
  // as equal, at distance 0.
  EXPECT_EQ(configure(2, kMetricJaccard, kScalarBits)(std::array<std::uint8_t, 2>{}.data(),
                                                       std::array<std::uint8_t, 2>{}.data()),
            0.0f);
}

TEST(Capabilities, MaskFollowsCpuidBits) {
  // With no CPUID bit set, the portable capability is still reported, so there is always something
  // to fall back on.
  CpuidLeaves none;
  EXPECT_EQ(capabilities_from_cpuid(none), kCapabilityPortable);

  // Leaf 7 EBX bit 5 announces AVX2, but leaf 1 ECX bit 12, FMA, stays clear. AVX2 without FMA
  // must earn no capability.
  CpuidLeaves avx2_without_fma;
  avx2_without_fma.leaf7_ebx = 1u << 5;
  avx2_without_fma.leaf1_ecx = 1u << 29;
  EXPECT_EQ(capabilities_from_cpuid(avx2_without_fma), kCapabilityPortable);

  CpuidLeaves all;
  all.leaf1_ecx = (1u << 29) | (1u << 12);
  all.leaf7_ebx = (1u << 5) | (1u << 16) | (1u << 21);
  all.leaf7_ecx = (1u << 11) | (1u << 12) | (1u << 6) | (1u << 14);
  all.leaf7_edx = (1u << 23) | (1u << 8);
  all.leaf7_1_eax = 1u << 5;
  // The literal has bit 0 and bits 10 to 15 set. Comparing with a number instead of the named
  // constants also pins the bit positions.
  EXPECT_EQ(capabilities_from_cpuid(all), 0xfc01u);

  // Sets a bit that `all` also sets, but without the leaf 7.1 EAX bit that goes with it there;
  // alone it must add nothing.
  CpuidLeaves vp2intersect_without_bf16;
  vp2intersect_without_bf16.leaf7_edx = 1u << 8;
  EXPECT_EQ(capabilities_from_cpuid(vp2intersect_without_bf16), kCapabilityPortable);

  // What the real processor offers is unknown here, so only the portable bit and agreement between
  // two calls can be checked.
  EXPECT_NE(detect_capabilities() & kCapabilityPortable, 0u);
  EXPECT_EQ(detect_capabilities(), detect_capabilities());
}

TEST(CpuFeatures, DisabledListNamesFeaturesWithTheWiderOnesTheyCarry) {
  constexpr std::uint32_t kAll = kFeatureAvx2 | kFeatureAvx512f | kFeatureAvx512Vnni;
  // Spaces, empty entries and repeats are harmless, and a null pointer, as std::getenv returns for
  // an unset variable, means that nothing is disabled.
  const struct {
    const char* list;
    std::uint32_t features;
  } cases[] = {{nullptr, 0},
               {"", 0},
               {" , ,", 0},
               {"avx512_vnni", kFeatureAvx512Vnni},
               {"avx512f", kFeatureAvx512f | kFeatureAvx512Vnni},
               {"avx2", kAll},
               {" avx512_vnni , avx512f", kFeatureAvx512f | kFeatureAvx512Vnni},
               {"avx512f,avx512f,", kFeatureAvx512f | kFeatureAvx512Vnni}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list == nullptr ? "(unset)" : c.list);
    EXPECT_EQ(parse_disabled_features(c.list), c.features);
  }
  // Names must match in full and in case. A semicolon does not separate, so "avx2;avx512f" is one
  // unknown name, and a valid entry does not save a list that also holds an unknown one.
  for (const char* unknown : {"avx512", "AVX2", "sse2", "avx2;avx512f", "avx2,fma"}) {
    SCOPED_TRACE(unknown);
    EXPECT_THROW(parse_disabled_features(unknown), std::invalid_argument);
  }
}

TEST(CpuFeatures, DisabledFeaturesClearTheirCapabilityBits) {
  // The full mask from MaskFollowsCpuidBits. Feature bits and capability bits are separate sets:
  // the parser returns the former and without_features() maps them to the capabilities to clear.
  const std::uint32_t all = 0xfc01u;
  EXPECT_EQ(without_features(all, 0), all);
  EXPECT_EQ(without_features(all, parse_disabled_features("avx512_vnni")), all & ~kCapabilityAvx512Int);
  EXPECT_EQ(without_features(all, parse_disabled_features("avx512f")),
            all & ~(kCapabilityAvx512 | kCapabilityAvx512Int));
  EXPECT_EQ(without_features(all, parse_disabled_features("avx2")),
            all & ~(kCapabilityAvx2 | kCapabilityAvx512 | kCapabilityAvx512Int));
  // Only the bits it names: a processor without AVX-512 keeps AVX2.
  EXPECT_EQ(without_features(kCapabilityPortable | kCapabilityAvx2,
                             parse_disabled_features("avx512f")),
            kCapabilityPortable | kCapabilityAvx2);
}

}  // namespace
}  // namespace solvane
