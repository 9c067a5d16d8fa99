#pragma once

#include <cstdint>
#include <string_view>

// Values both readers supply when a document leaves an optional field out,
// and the dtype rule that picks the precision of the centers. The C++ type of
// each default is part of the JSON reader's contract: the library converts a
// present value with the default's type (a float default accepts true and
// false, an int32 default truncates fractions).
namespace solvane::reader_defaults {

inline constexpr std::string_view kVersion = "2.0";
inline constexpr std::string_view kDtype = "float32";
inline constexpr bool kTrustRemoteCode = false;
inline constexpr std::int32_t kRandomState = 42;
inline constexpr std::int32_t kMaxIter = 300;
inline constexpr std::int32_t kNInit = 10;
inline constexpr std::string_view kAlgorithm = "lloyd";
inline constexpr std::string_view kNormalization = "l2";
inline constexpr float kCostBiasMin = 0.0f;
inline constexpr float kCostBiasMax = 1.0f;

// Only this exact spelling selects 64-bit centers; every other dtype, valid or
// not, reads 32-bit centers and is left for validation to judge.
inline bool reads_double_centers(std::string_view dtype) { return dtype == "float64"; }

}  // namespace solvane::reader_defaults
