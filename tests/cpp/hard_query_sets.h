#pragma once

// Center sets and query sets on which a pruned nearest-center search is most
// likely to drop the true winner: exact and near ties, copies of centers,
// unclustered queries (the most candidates) and scales at and past the edges
// of what a quantised search can bound. Shared by the tests and the kernels
// benchmark.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace solvane::testing {

struct QuerySet {
  std::string name;
  std::vector<float> rows;  // row-major, dim values each
};

inline void normalise(float* v, std::size_t dim) {
  double sum = 0;
  for (std::size_t i = 0; i < dim; ++i) sum += static_cast<double>(v[i]) * v[i];
  const double scale = sum > 0 ? 1 / std::sqrt(sum) : 0;
  for (std::size_t i = 0; i < dim; ++i) v[i] = static_cast<float>(v[i] * scale);
}

// n random unit vectors of dim values.
inline std::vector<float> unit_vectors(std::size_t n, std::size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (float& v : out) v = value(rng);
  for (std::size_t r = 0; r < n; ++r) normalise(out.data() + r * dim, dim);
  return out;
}

// `per_set` queries of each hard kind against n_centers unit centers.
inline std::vector<QuerySet> hard_query_sets(const std::vector<float>& centers,
                                             std::size_t n_centers, std::size_t dim,
                                             std::size_t per_set, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, n_centers - 1);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const auto center = [&](std::size_t j) { return centers.data() + j * dim; };
  const auto build = [&](const std::string& name, auto&& make_row) {
    QuerySet set{name, std::vector<float>(per_set * dim)};
    for (std::size_t r = 0; r < per_set; ++r) make_row(set.rows.data() + r * dim, r);
    return set;
  };
  // Halfway in angle between two centers: equally far from both in exact
  // arithmetic, so their float32 distances tie or differ in the last bits.
  const auto tie = [&](float* x, float jitter) {
    const float* a = center(pick(rng));
    const float* b = center(pick(rng));
    for (std::size_t i = 0; i < dim; ++i) x[i] = a[i] + b[i] + jitter * noise(rng);
    normalise(x, dim);
  };
  const auto near_center = [&](float* x, float sigma) {
    const float* c = center(pick(rng));
    for (std::size_t i = 0; i < dim; ++i) x[i] = c[i] + sigma * noise(rng);
  };
  std::vector<QuerySet> sets;
  sets.push_back(build("ties", [&](float* x, std::size_t) { tie(x, 0.0f); }));
  sets.push_back(build("ties jittered 1e-7", [&](float* x, std::size_t) { tie(x, 1e-7f); }));
  sets.push_back(build("center copies", [&](float* x, std::size_t) { near_center(x, 0.0f); }));
  sets.push_back(build("random unit", [&](float* x, std::size_t) {
    for (std::size_t i = 0; i < dim; ++i) x[i] = noise(rng);
    normalise(x, dim);
  }));
  for (const float sigma : {0.003f, 0.03f, 0.3f}) {
    const float per_value = sigma / std::sqrt(static_cast<float>(dim));
    sets.push_back(build("clustered " + std::to_string(sigma).substr(0, 5),
                         [&](float* x, std::size_t) { near_center(x, per_value); }));
  }
  // Scales past the bound's domain (1e20, 1e-20, NaN, infinity) go to the
  // full scan; zero and the domain's own edges stay with the prefilter.
  const float scales[] = {1e20f, 1e-20f, 0.0f, 0x1p39f, 0x1p-39f, 1.0f, 1.0f};
  const std::size_t n_scales = std::size(scales);
  sets.push_back(build("hostile scales", [&](float* x, std::size_t r) {
    tie(x, 1e-7f);
    const std::size_t kind = r % n_scales;
    for (std::size_t i = 0; i < dim; ++i) x[i] *= scales[kind];
    if (kind == n_scales - 2) x[r % dim] = std::numeric_limits<float>::quiet_NaN();
    if (kind == n_scales - 1) x[r % dim] = -std::numeric_limits<float>::infinity();
  }));
  return sets;
}

}  // namespace solvane::testing
