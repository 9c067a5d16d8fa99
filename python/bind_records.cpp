/*
 * Exposes the configuration structs of a checkpoint to Python as classes with read-only
 * attributes. Instances are reached through the models, embedding, clustering, routing and metrics
 * attributes of SolvaneCheckpoint, so these classes must be registered before those are read. The
 * nanobind/stl headers supply the conversions of strings, vectors and optionals to str, list and
 * None.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "checkpoint/checkpoint.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace solvane::python {

// The configuration records reach Python only as views into a checkpoint
// (see bind_checkpoint.cpp); none has a constructor and every field is
// read-only.
void bind_records(nb::module_& m) {
  // A missing metric reads as None here, whereas the silhouette_score property of the checkpoint
  // itself gives -1.0.
  nb::class_<TrainingMetrics>(m, "TrainingMetrics", "Training metrics (optional fields)")
      .def_ro("n_samples", &TrainingMetrics::n_samples,
              "Number of training samples (None if not available)")
      .def_ro("cluster_sizes", &TrainingMetrics::cluster_sizes,
              "Cluster sizes (None if not available)")
      .def_ro("silhouette_score", &TrainingMetrics::silhouette_score,
              "Silhouette score (None if not available)")
      .def_ro("inertia", &TrainingMetrics::inertia, "Inertia (None if not available)");

  nb::class_<EmbeddingConfig>(m, "EmbeddingConfig", "Embedding configuration")
      .def_ro("model", &EmbeddingConfig::model, "Embedding model ID")
      .def_ro("dtype", &EmbeddingConfig::dtype, "Data type ('float32' or 'float64')")
      .def_ro("trust_remote_code", &EmbeddingConfig::trust_remote_code,
              "Whether to trust remote code");

  // These are stored fields; the checkpoint's own n_clusters is bound to a method instead.
  nb::class_<ClusteringConfig>(m, "ClusteringConfig", "Clustering configuration parameters")
      .def_ro("n_clusters", &ClusteringConfig::n_clusters, "Number of clusters")
      .def_ro("random_state", &ClusteringConfig::random_state, "Random state for reproducibility")
      .def_ro("max_iter", &ClusteringConfig::max_iter, "Maximum iterations")
      .def_ro("n_init", &ClusteringConfig::n_init, "Number of initializations")
      .def_ro("algorithm", &ClusteringConfig::algorithm, "Clustering algorithm")
      .def_ro("normalization", &ClusteringConfig::normalization, "Normalization strategy");

  // The bounds are only reported here: route() and route_batch() hand their cost_bias to the
  // engine without consulting this record.
  nb::class_<RoutingConfig>(m, "RoutingConfig", "Routing configuration parameters")
      .def_ro("cost_bias_min", &RoutingConfig::cost_bias_min, "Minimum cost bias")
      .def_ro("cost_bias_max", &RoutingConfig::cost_bias_max, "Maximum cost bias");

  // The last three members are bound with def, so Python must call them, as in provider(); turning
  // them into properties would break such callers. On ModelScore, by contrast, cost_per_1m_tokens
  // is a plain attribute. Reading error_rates builds a new list, so editing that list leaves the
  // checkpoint unchanged.
  nb::class_<ModelFeatures>(m, "ModelFeatures", "Model configuration with error rates")
      .def_ro("model_id", &ModelFeatures::model_id, "Full model ID (e.g., 'openai/gpt-4')")
      .def_ro("error_rates", &ModelFeatures::error_rates, "Per-cluster error rates")
      .def_ro("cost_per_1m_input_tokens", &ModelFeatures::cost_per_1m_input_tokens,
              "Cost per 1M input tokens")
      .def_ro("cost_per_1m_output_tokens", &ModelFeatures::cost_per_1m_output_tokens,
              "Cost per 1M output tokens")
      .def("provider", &ModelFeatures::provider, "Extract provider from model_id")
      .def("model_name", &ModelFeatures::model_name, "Extract model name from model_id")
      .def("cost_per_1m_tokens", &ModelFeatures::cost_per_1m_tokens, "Average cost per 1M tokens");
}

}  // namespace solvane::python
