#pragma once

#include <cstddef>
#include <cstdint>

#include "distance/search/int8_centers.h"
#include "distance/search/prefilter_bounds.h"

namespace solvane {

// The int8 kernels of the certified prefilter (AVX-512 with VNNI and BW).
// Only call them where int8_search_supported() holds.

// Whether this processor and operating system run the kernels below.
bool int8_search_supported();

// A query quantised to int8 with one scale t: x^ = t * xq, t = max|x| / 127.
struct Int8Query {
  float scale = 0;         // t
  float squared_norm = 0;  // |x|^2, summed in double, rounded to float
  double norm = 0;         // >= |x|
  double residual = 0;     // rho >= |x - x^|
};

// Quantises `x` (dim values) into `unsigned_query` (4 * n_groups bytes,
// xq + 128, padding 128) and fills `query`; false when a value is not finite
// or the largest magnitude lies outside the domain.
bool quantise_query(const float* x, std::size_t dim, std::size_t n_groups,
                    std::uint8_t* unsigned_query, Int8Query* query);
bool quantise_query(const double* x, std::size_t dim, std::size_t n_groups,
                    std::uint8_t* unsigned_query, Int8Query* query);

// Quantises what the first quantisation left, x - t xq, with the scale
// t / 256 into `unsigned_residual` (as above) and returns
// rho2 >= |x - t xq - (t / 256) xq2|. `first_residual` is query.residual.
double quantise_residual(const float* x, std::size_t dim, std::size_t n_groups, float scale,
                         const std::uint8_t* unsigned_query, std::uint8_t* unsigned_residual,
                         double first_residual);
double quantise_residual(const double* x, std::size_t dim, std::size_t n_groups, float scale,
                         const std::uint8_t* unsigned_query, std::uint8_t* unsigned_residual,
                         double first_residual);

// The survivors of a pass, in increasing center order.
struct Candidates {
  std::int32_t* index;
  std::int32_t* dot;  // the exact int8 dot of the first stage
  float* lower;       // lo_j, the rounded D~_j - E_j
  std::size_t capacity;
};

// Keeps the first n candidates whose lower bound lies under `threshold`, in
// order, at the front; returns how many.
std::size_t keep_candidates_under(const Candidates& c, std::size_t n, float threshold);

// One query's first stage: what it reads and what it leaves.
struct FirstStage {
  const std::uint8_t* unsigned_query = nullptr;  // from quantise_query
  float scale = 0;                               // t
  float squared_norm = 0;                        // |x|^2 as a float
  ErrorCoefficients error;
  Candidates out{};
  // Set by first_stage_candidates: the number of candidates (out.capacity + 1
  // when they did not fit) and the smallest upper bound over all centers.
  std::size_t n_candidates = 0;
  float min_upper = 0;
};

// Queries whose first stages run together: each block of centers, once
// loaded, serves all of them.
inline constexpr std::size_t kFirstStageRows = 4;

// The first stage of n_rows (1 to kFirstStageRows) queries over every center:
// keeps, for each query, the centers whose lower bound lies under the
// threshold of the smallest upper bound seen up to their block.
void first_stage_candidates(const Int8Centers& centers, const ThresholdRule& rule,
                            FirstStage* rows, std::size_t n_rows);

// The exact int32 dot of an unsigned query and one center's int8 row, both
// n_bytes long (a multiple of 4).
std::int32_t int8_row_dot(const std::uint8_t* unsigned_query, const std::int8_t* row,
                          std::size_t n_bytes);

}  // namespace solvane
