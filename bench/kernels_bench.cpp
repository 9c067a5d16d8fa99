// Nearest-center search per kernel variant and shape: assign() per call,
// assign_batch() per row, and the one-metric-call-per-center search for
// comparison. The certified int8 prefilter and the full scan run side by side
// on unit centers with four query sets each, with the prefilter's candidate
// counts. Two more measure the floors (see bench/README.md): a dependent
// chain of integer additions gives the clock cycle, and a plain read of as
// many bytes as the centers hold gives the time to stream them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/cpu_cluster_backend.h"
#include "distance/distance_metric.h"
#include "distance/search/int8_centers.h"
#include "distance/search/int8_search.h"
#include "distance/search/prefilter_bounds.h"
#include "distance/search/kernel_variant.h"
#include "tests/cpp/hard_query_sets.h"

namespace solvane {
namespace {

constexpr std::size_t kCenterCounts[] = {16, 128, 1024};
constexpr std::size_t kDims[] = {384, 768, 1536};
// Batches route this many rows per call.
constexpr std::size_t kRows = 1000;
// Single calls cycle through the first rows: a routed embedding is fresh in
// the cache, and the rows must not push the centers out of it.
constexpr std::size_t kSingleRows = 16;

template <typename T>
std::vector<T> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> value(0.0, 1.0);
  std::vector<T> values(n);
  for (T& v : values) v = static_cast<T>(value(rng));
  return values;
}

template <typename T>
struct Shape {
  std::size_t n_centers;
  std::size_t dim;
  std::vector<T> centers = random_values<T>(n_centers * dim, 1);
  std::vector<T> rows = random_values<T>(kRows * dim, 2);
};

// The full scan of one kernel variant (the prefilter has benchmarks of its own).
template <typename T>
CpuClusterBackendT<T> loaded_backend(KernelVariant variant, const Shape<T>& shape) {
  CpuClusterBackendT<T> backend(variant, CpuClusterBackendT<T>::Search::kFullScan);
  backend.load_centers(shape.centers.data(), static_cast<std::int32_t>(shape.n_centers),
                       static_cast<std::int32_t>(shape.dim));
  return backend;
}

void set_shape_counters(benchmark::State& state, std::size_t n_centers, std::size_t dim) {
  state.counters["k"] = static_cast<double>(n_centers);
  state.counters["d"] = static_cast<double>(dim);
}

// Time per row of a batch call of `n_rows` rows.
void set_per_row_counter(benchmark::State& state, std::size_t n_rows) {
  state.counters["per_row"] = benchmark::Counter(
      static_cast<double>(n_rows),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename T>
void bench_assign(benchmark::State& state, KernelVariant variant, const Shape<T>* shape) {
  const CpuClusterBackendT<T> backend = loaded_backend(variant, *shape);
  std::size_t row = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend.assign(shape->rows.data() + row * shape->dim));
    row = row + 1 == kSingleRows ? 0 : row + 1;
  }
  set_shape_counters(state, shape->n_centers, shape->dim);
}

template <typename T>
void bench_assign_batch(benchmark::State& state, KernelVariant variant, const Shape<T>* shape) {
  const CpuClusterBackendT<T> backend = loaded_backend(variant, *shape);
  std::vector<ClusterAssignment<T>> out(kRows);
  for (auto _ : state) {
    backend.assign_batch(shape->rows.data(), kRows, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_shape_counters(state, shape->n_centers, shape->dim);
  set_per_row_counter(state, kRows);
}

// The search through DistanceMetric, one invoker and one kernel call per center.
template <typename T>
void bench_metric_search(benchmark::State& state, const Shape<T>* shape) {
  const DistanceMetric metric =
      configure(shape->dim, kMetricSquaredEuclidean,
                std::is_same_v<T, float> ? kScalarFloat32 : kScalarFloat64);
  std::size_t row = 0;
  for (auto _ : state) {
    const T* x = shape->rows.data() + row * shape->dim;
    T best = std::numeric_limits<T>::max();
    std::int32_t best_id = -1;
    for (std::size_t c = 0; c < shape->n_centers; ++c) {
      const T dist = static_cast<T>(metric(x, shape->centers.data() + c * shape->dim));
      if (dist < best) {
        best = dist;
        best_id = static_cast<std::int32_t>(c);
      }
    }
    benchmark::DoNotOptimize(best_id);
    benchmark::DoNotOptimize(std::sqrt(best));
    row = row + 1 == kSingleRows ? 0 : row + 1;
  }
  set_shape_counters(state, shape->n_centers, shape->dim);
}

// Unit centers and the query sets of the prefilter benchmarks: queries near
// a center at two noise levels, unclustered unit queries (the most
// candidates) and queries halfway between two centers (exact ties).
constexpr const char* kPrefilterSets[] = {"clustered 0.030", "clustered 0.300", "random unit",
                                          "ties"};
constexpr std::size_t kPrefilterRows = 256;

struct PrefilterShape {
  std::size_t n_centers;
  std::size_t dim;
  std::vector<float> centers;
  std::vector<testing::QuerySet> sets;
};

PrefilterShape prefilter_shape(std::size_t n_centers, std::size_t dim) {
  std::mt19937 rng(3);
  PrefilterShape shape{n_centers, dim, testing::unit_vectors(n_centers, dim, rng), {}};
  for (testing::QuerySet& set :
       testing::hard_query_sets(shape.centers, n_centers, dim, kPrefilterRows, 5)) {
    if (std::find(std::begin(kPrefilterSets), std::end(kPrefilterSets), set.name) !=
        std::end(kPrefilterSets)) {
      shape.sets.push_back(std::move(set));
    }
  }
  return shape;
}

CpuClusterBackendT<float> loaded_backend(CpuClusterBackendT<float>::Search search,
                                         Int8Kernel kernel, const PrefilterShape& shape) {
  CpuClusterBackendT<float> backend(search, kernel);
  backend.load_centers(shape.centers.data(), static_cast<std::int32_t>(shape.n_centers),
                       static_cast<std::int32_t>(shape.dim));
  return backend;
}

// Candidates per query of one set (measured once, outside the timed loop):
// after the first stage and recomputed exactly, mean, 99th percentile and
// largest, and how many queries went to the full scan.
void set_candidate_counters(benchmark::State& state, const CpuClusterBackendT<float>& backend,
                            const testing::QuerySet& set, std::size_t dim) {
  const std::size_t n_rows = set.rows.size() / dim;
  std::vector<double> first, second;
  double full_scans = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    PrefilterCounts counts;
    backend.assign_counted(set.rows.data() + r * dim, &counts);
    if (counts.used_full_scan) {
      ++full_scans;
      continue;
    }
    first.push_back(static_cast<double>(counts.first_stage));
    second.push_back(static_cast<double>(counts.second_stage));
  }
  const auto describe = [&](const char* name, std::vector<double>& values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (const double v : values) sum += v;
    state.counters[std::string(name) + "_mean"] = sum / static_cast<double>(values.size());
    state.counters[std::string(name) + "_p99"] =
        values[std::min(values.size() - 1, values.size() * 99 / 100)];
    state.counters[std::string(name) + "_max"] = values.back();
  };
  describe("first", first);
  describe("exact", second);
  state.counters["full_scans"] = full_scans;
}

void bench_prefilter_assign(benchmark::State& state, CpuClusterBackendT<float>::Search search,
                            Int8Kernel kernel, const PrefilterShape* shape,
                            std::size_t set_index) {
  const CpuClusterBackendT<float> backend = loaded_backend(search, kernel, *shape);
  const testing::QuerySet& set = shape->sets[set_index];
  const std::size_t n_rows = set.rows.size() / shape->dim;
  std::size_t row = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend.assign(set.rows.data() + row * shape->dim));
    row = row + 1 == n_rows ? 0 : row + 1;
  }
  set_shape_counters(state, shape->n_centers, shape->dim);
  if (backend.uses_prefilter()) set_candidate_counters(state, backend, set, shape->dim);
}

void bench_prefilter_batch(benchmark::State& state, CpuClusterBackendT<float>::Search search,
                           Int8Kernel kernel, const PrefilterShape* shape, std::size_t set_index) {
  const CpuClusterBackendT<float> backend = loaded_backend(search, kernel, *shape);
  const testing::QuerySet& set = shape->sets[set_index];
  const std::size_t n_rows = set.rows.size() / shape->dim;
  std::vector<ClusterAssignment<float>> out(n_rows);
  for (auto _ : state) {
    backend.assign_batch(set.rows.data(), n_rows, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_shape_counters(state, shape->n_centers, shape->dim);
  set_per_row_counter(state, n_rows);
}

// Where a prefiltered query's time goes, per kernel set: `stage/prepare`
// quantises one query (the first quantisation with its norms), and
// `stage/first` runs the first stage alone over every center for one query
// or four together (reported per row), on the clustered set at 0.03 (one
// candidate: the dots and bounds, hardly any selection). The rest of a
// `prefilter` row is the selection under the final threshold, the second
// stage and the exact recompute.
void bench_stage_prepare(benchmark::State& state, Int8Kernel kernel, const PrefilterShape* shape) {
  const Int8Kernels& k = int8_kernels(kernel);
  const std::size_t dim = shape->dim, n_groups = (dim + 3) / 4;
  const std::vector<float>& rows = shape->sets[0].rows;
  const std::size_t n_rows = rows.size() / dim;
  std::vector<std::uint8_t> bytes(4 * n_groups);
  std::size_t row = 0;
  for (auto _ : state) {
    Int8Query query;
    benchmark::DoNotOptimize(k.quantise_float(rows.data() + row * dim, dim, n_groups, bytes.data(),
                                              &query));
    benchmark::DoNotOptimize(query);
    row = row + 1 == n_rows ? 0 : row + 1;
  }
  set_shape_counters(state, shape->n_centers, dim);
}

void bench_stage_first(benchmark::State& state, Int8Kernel kernel, const PrefilterShape* shape,
                       std::size_t n_rows) {
  const Int8Kernels& k = int8_kernels(kernel);
  const std::size_t dim = shape->dim;
  const Int8Centers centers = *quantise_centers(shape->centers.data(), shape->n_centers, dim);
  const ThresholdRule rule(dim, false, 1.0);
  constexpr std::size_t kCapacity = 512;
  std::vector<std::uint8_t> bytes(kFirstStageRows * 4 * centers.n_groups);
  std::vector<std::int32_t> index(kFirstStageRows * (kCapacity + kCandidateSlack));
  std::vector<std::int32_t> dots(index.size());
  std::vector<float> lower(index.size());
  FirstStage stages[kFirstStageRows];
  for (std::size_t r = 0; r < n_rows; ++r) {
    Int8Query query;
    std::uint8_t* own = bytes.data() + r * 4 * centers.n_groups;
    k.quantise_float(shape->sets[0].rows.data() + r * dim, dim, centers.n_groups, own, &query);
    const std::size_t at = r * (kCapacity + kCandidateSlack);
    stages[r].unsigned_query = own;
    stages[r].scale = query.scale;
    stages[r].squared_norm = query.squared_norm;
    stages[r].error = error_coefficients(query.norm, query.residual, 3, dim, 1.0);
    stages[r].out = {index.data() + at, dots.data() + at, lower.data() + at, kCapacity};
  }
  for (auto _ : state) {
    k.first_stage(centers, rule, stages, n_rows);
    benchmark::DoNotOptimize(stages[0].n_candidates);
    benchmark::ClobberMemory();
  }
  set_shape_counters(state, shape->n_centers, dim);
  set_per_row_counter(state, n_rows);
}

// Exact scan and prefilter (each int8 kernel set that runs here, the 7-bit
// portable one aside, which only tests use) on the same unit centers and
// query sets.
void register_prefilter(std::vector<PrefilterShape>& shapes) {
  using Search = CpuClusterBackendT<float>::Search;
  for (const std::size_t k : kCenterCounts) {
    for (const std::size_t d : kDims) shapes.push_back(prefilter_shape(k, d));
  }
  for (const PrefilterShape& shape : shapes) {
    for (const Int8Kernel kernel : kAllInt8Kernels) {
      if (kernel == Int8Kernel::kPortable7Bit || !is_int8_kernel_supported(kernel)) continue;
      const std::string suffix = std::string("/") + int8_kernel_name(kernel) +
                                 "/f32/k:" + std::to_string(shape.n_centers) +
                                 "/d:" + std::to_string(shape.dim);
      benchmark::RegisterBenchmark(("stage/prepare" + suffix).c_str(), bench_stage_prepare,
                                   kernel, &shape);
      for (const std::size_t rows : {std::size_t{1}, kFirstStageRows}) {
        benchmark::RegisterBenchmark(
            ("stage/first" + suffix + "/rows:" + std::to_string(rows)).c_str(),
            bench_stage_first, kernel, &shape, rows);
      }
    }
    for (std::size_t s = 0; s < shape.sets.size(); ++s) {
      const std::string suffix = "/f32/k:" + std::to_string(shape.n_centers) +
                                 "/d:" + std::to_string(shape.dim) + "/" + shape.sets[s].name;
      const auto add = [&](const std::string& name, Search search, Int8Kernel kernel) {
        benchmark::RegisterBenchmark(("assign/" + name + suffix).c_str(), bench_prefilter_assign,
                                     search, kernel, &shape, s);
        benchmark::RegisterBenchmark(("batch/" + name + suffix).c_str(), bench_prefilter_batch,
                                     search, kernel, &shape, s);
      };
      add("full_scan", Search::kFullScan, detect_int8_kernel());
      for (const Int8Kernel kernel : kAllInt8Kernels) {
        if (kernel == Int8Kernel::kPortable7Bit || !is_int8_kernel_supported(kernel)) continue;
        add(std::string("prefilter_") + int8_kernel_name(kernel), Search::kPrefilter, kernel);
      }
    }
  }
}

// One iteration is 1000 dependent one-cycle additions: ns per iteration / 1000
// is the length of a clock cycle while the core runs this thread.
void bench_clock(benchmark::State& state) {
  std::uint64_t x = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) __asm__ volatile("add $1, %0" : "+r"(x));
  }
  benchmark::DoNotOptimize(x);
  state.counters["cycle"] = benchmark::Counter(
      1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Whole cache lines summed with four independent sums, so that the loads set
// the pace. Compiled twice: with 512-bit registers where the processor has
// them (as the fastest kernels read), else with the baseline ones.
using Line = std::uint64_t __attribute__((vector_size(64)));

__attribute__((always_inline)) inline std::uint64_t sum_lines(const Line* lines, std::size_t n) {
  Line s0{}, s1{}, s2{}, s3{};
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    s0 += lines[i], s1 += lines[i + 1], s2 += lines[i + 2], s3 += lines[i + 3];
  }
  const Line s = (s0 + s1) + (s2 + s3);
  std::uint64_t total = 0;
  for (int j = 0; j < 8; ++j) total += s[j];
  return total;
}

__attribute__((target("avx512f"))) std::uint64_t sum_lines_avx512(const Line* lines,
                                                                  std::size_t n) {
  return sum_lines(lines, n);
}

// Reads as many bytes as the centers of a shape hold.
template <typename T>
void bench_read(benchmark::State& state, const Shape<T>* shape) {
  std::vector<Line> lines(shape->n_centers * shape->dim * sizeof(T) / sizeof(Line), Line{} + 1);
  const bool wide = is_kernel_variant_supported(KernelVariant::kAvx512);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wide ? sum_lines_avx512(lines.data(), lines.size())
                                  : sum_lines(lines.data(), lines.size()));
  }
  set_shape_counters(state, shape->n_centers, shape->dim);
}

template <typename T>
void register_precision(const char* precision, std::vector<Shape<T>>& shapes) {
  for (const std::size_t k : kCenterCounts) {
    for (const std::size_t d : kDims) shapes.push_back(Shape<T>{k, d});
  }
  const KernelVariant variants[] = {KernelVariant::kPortable, KernelVariant::kAvx2,
                                    KernelVariant::kAvx512};
  for (const Shape<T>& shape : shapes) {
    const std::string suffix = std::string("/") + precision +
                               "/k:" + std::to_string(shape.n_centers) +
                               "/d:" + std::to_string(shape.dim);
    benchmark::RegisterBenchmark(("read" + suffix).c_str(), bench_read<T>, &shape);
    benchmark::RegisterBenchmark(("metric" + suffix).c_str(), bench_metric_search<T>, &shape);
    for (const KernelVariant variant : variants) {
      if (!is_kernel_variant_supported(variant)) continue;
      const std::string name = kernel_variant_name(variant) + suffix;
      benchmark::RegisterBenchmark(("assign/" + name).c_str(), bench_assign<T>, variant, &shape);
      benchmark::RegisterBenchmark(("batch/" + name).c_str(), bench_assign_batch<T>, variant,
                                   &shape);
    }
  }
}

}  // namespace
}  // namespace solvane

int main(int argc, char** argv) {
  using namespace solvane;
  benchmark::AddCustomContext("kernel_variant", kernel_variant_name(detect_kernel_variant()));
  benchmark::AddCustomContext("int8_kernel", int8_kernel_name(detect_int8_kernel()));
  benchmark::RegisterBenchmark("clock", bench_clock);
  // Registered benchmarks keep pointers to the shapes: they live until exit.
  std::vector<Shape<float>> shapes32;
  std::vector<Shape<double>> shapes64;
  std::vector<PrefilterShape> prefilter_shapes;
  shapes32.reserve(9);
  shapes64.reserve(9);
  prefilter_shapes.reserve(9);
  register_precision("f32", shapes32);
  register_precision("f64", shapes64);
  register_prefilter(prefilter_shapes);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
