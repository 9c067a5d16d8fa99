/*
 * Compares two checkpoints field by field and tests the two conditions a JSON round trip depends
 * on: finite numbers and valid UTF-8 strings. Scalar floats are equal when their bits match or
 * both are NaN, while centers must match byte for byte. The comparison stops at the first
 * difference and returns its name for the caller to report. A field added to the checkpoint must
 * be added here too, or its loss in a round trip goes unnoticed.
 */
#include "fuzz/oracles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/utf8.h"

namespace solvane::fuzz {

namespace {

// Scalars written as numbers come back bit for bit; a NaN may come back as
// another NaN (a signalling one is quieted on the way).
bool same_float(float a, float b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// Passing both end iterators makes vectors of different lengths unequal without reading past the
// shorter one.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_float);
}

// Two absent values are equal. The presence test comes first, so neither optional is dereferenced
// while empty.
bool same_optional(const std::optional<float>& a, const std::optional<float>& b) {
  return a.has_value() == b.has_value() && (!a || same_float(*a, *b));
}

bool same_centers(const ClusterCenters& a, const ClusterCenters& b) {
  // Float and double centers differ even when their values agree. This test must precede std::get,
  // which throws when b holds the other alternative.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        const auto& y = std::get<std::decay_t<decltype(x)>>(b);
        // The payload is copied byte for byte, NaN bits included.
        return x.rows == y.rows && x.cols == y.cols && x.data.size() == y.data.size() &&
               std::memcmp(x.data.data(), y.data.data(), x.data.size() * sizeof(x.data.front())) ==
                   0;
      },
      a);
}

bool is_all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

std::string first_difference(const SolvaneCheckpoint& a, const SolvaneCheckpoint& b) {
  if (a.version != b.version) return "version";
  if (a.embedding.model != b.embedding.model) return "embedding.model";
  if (a.embedding.dtype != b.embedding.dtype) return "embedding.dtype";
  if (a.embedding.trust_remote_code != b.embedding.trust_remote_code) {
    return "embedding.trust_remote_code";
  }
  const ClusteringConfig& p = a.clustering;
  const ClusteringConfig& q = b.clustering;
  if (p.n_clusters != q.n_clusters || p.random_state != q.random_state ||
      p.max_iter != q.max_iter || p.n_init != q.n_init || p.algorithm != q.algorithm ||
      p.normalization != q.normalization) {
    return "clustering";
  }
  // Bits decide here, so 0.0f and -0.0f count as a difference although == calls them equal.
  if (!same_float(a.routing.cost_bias_min, b.routing.cost_bias_min) ||
      !same_float(a.routing.cost_bias_max, b.routing.cost_bias_max)) {
    return "routing";
  }
  // The loop indexes b.models with positions from a, so the sizes must already match.
  if (a.models.size() != b.models.size()) return "models";
  for (std::size_t i = 0; i < a.models.size(); ++i) {
    const ModelFeatures& m = a.models[i];
    const ModelFeatures& n = b.models[i];
    if (m.model_id != n.model_id || !same_floats(m.error_rates, n.error_rates) ||
        !same_float(m.cost_per_1m_input_tokens, n.cost_per_1m_input_tokens) ||
        !same_float(m.cost_per_1m_output_tokens, n.cost_per_1m_output_tokens)) {
      return format_message("models[{}]", i);
    }
  }
  // The integer metrics can use the optional's own comparison; the float ones cannot, since a NaN
  // would differ from itself.
  if (a.metrics.n_samples != b.metrics.n_samples ||
      a.metrics.cluster_sizes != b.metrics.cluster_sizes ||
      !same_optional(a.metrics.silhouette_score, b.metrics.silhouette_score) ||
      !same_optional(a.metrics.inertia, b.metrics.inertia)) {
    return "metrics";
  }
  if (!same_centers(a.cluster_centers, b.cluster_centers)) return "cluster_centers";
  return "";
}

bool is_all_finite(const SolvaneCheckpoint& c) {
  bool finite = std::isfinite(c.routing.cost_bias_min) && std::isfinite(c.routing.cost_bias_max);
  for (const ModelFeatures& m : c.models) {
    finite = finite && is_all_finite(m.error_rates) && std::isfinite(m.cost_per_1m_input_tokens) &&
             std::isfinite(m.cost_per_1m_output_tokens);
  }
  // An absent metric counts as 0.0, so it never makes the checkpoint non-finite.
  finite = finite && std::isfinite(c.metrics.silhouette_score.value_or(0.0f)) &&
           std::isfinite(c.metrics.inertia.value_or(0.0f));
  visit_centers(c, [&](const auto& centers) {
    // Each center is tested in its own precision: a double of 1e300 is finite, though it would not
    // fit a float.
    for (const auto v : centers.data) finite = finite && std::isfinite(v);
  });
  return finite;
}

// Covers the same strings that the MessagePack reader checks while reading.
bool has_valid_strings(const SolvaneCheckpoint& c) {
  bool valid = is_valid_utf8(c.version) && is_valid_utf8(c.embedding.model) &&
               is_valid_utf8(c.embedding.dtype) && is_valid_utf8(c.clustering.algorithm) &&
               is_valid_utf8(c.clustering.normalization);
  for (const ModelFeatures& m : c.models) valid = valid && is_valid_utf8(m.model_id);
  return valid;
}

}  // namespace solvane::fuzz
