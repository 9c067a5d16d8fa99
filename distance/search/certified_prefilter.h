#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "distance/search/int8_centers.h"
#include "distance/search/int8_search.h"
#include "distance/search/multi_center_kernels.h"
#include "distance/search/prefilter_bounds.h"

namespace solvane {

// Exact nearest-center search at int8 speed for float32 and float64 centers
// (compared, as the full scan compares them, as float32 squared distances). An int8
// pass with a rigorous error bound keeps every center that could be the
// nearest (or tie with it), a second, finer int8 pass narrows them when more
// than two remain, and only the survivors are measured with the exact
// float32 kernel. The answer is the full scan's, bit for bit. The bound and
// why it holds: distance/search/certified_prefilter.md.

// What one query went through, for tests and benchmarks.
struct PrefilterCounts {
  std::size_t first_stage = 0;   // candidates after the first int8 pass
  std::size_t second_stage = 0;  // candidates measured exactly
  bool used_full_scan = false;   // outside the domain, or too many candidates
};

template <typename T>
class CertifiedPrefilter {
 public:
  // Candidates a query may keep before it is left to the full scan.
  static constexpr std::size_t kMaxCandidates = 512;

  // The prefilter of n_centers x dim row-major centers with the int8 kernels
  // of `kernel` (which the caller checks run here), or nothing when dim
  // exceeds kMaxPrefilterDim or a center lies outside the bound's domain.
  // `error_scale` multiplies every error term: 1 in the engine; tests shrink
  // it to show that a smaller bound gives wrong answers.
  static std::optional<CertifiedPrefilter> build(const T* centers, std::size_t n_centers,
                                                 std::size_t dim, Int8Kernel kernel,
                                                 double error_scale = 1.0);

  // The nearest of `centers` (the same centers as given to build) with its
  // float32 squared distance, as the full scan with `tiles` from `start`
  // finds it; nothing when the query lies outside the domain or keeps more
  // than kMaxCandidates candidates, and the caller must run the full scan.
  std::optional<NearestCenter> nearest(const T* x, const TileSet<T>& tiles,
                                       const CenterPairs<T>& centers, float start,
                                       PrefilterCounts* counts = nullptr) const;

  // nearest() for each of `n_rows` row-major queries, into out[0 .. n_rows - 1];
  // the first stages of several queries share each pass over the centers.
  void nearest_batch(const T* rows, std::size_t n_rows, const TileSet<T>& tiles,
                     const CenterPairs<T>& centers, float start,
                     std::optional<NearestCenter>* out) const;

  // Bytes held beyond the float32 centers.
  std::size_t memory_bytes() const;
  // The int8 kernels it runs.
  Int8Kernel kernel() const { return kernels_->kernel; }

 private:
  struct Scratch;
  // This thread's kFirstStageRows scratches for nearest_batch.
  static Scratch* batch_scratch();

  CertifiedPrefilter(Int8Centers centers, const Int8Kernels& kernels, double error_scale);
  // Quantises x and sets up its first stage; false outside the domain.
  bool prepare(const T* x, Scratch& scratch) const;
  // From the first stage's candidates to the answer.
  std::optional<NearestCenter> finish(const T* x, Scratch& scratch, const TileSet<T>& tiles,
                                      const CenterPairs<T>& centers, float start,
                                      PrefilterCounts& seen) const;

  Int8Centers centers_;
  const Int8Kernels* kernels_;
  ThresholdRule rule_;
  // The error coefficients of each stage, their query-free terms computed once.
  ErrorRule first_stage_error_;
  ErrorRule second_stage_error_;
};

extern template class CertifiedPrefilter<float>;
extern template class CertifiedPrefilter<double>;

}  // namespace solvane
