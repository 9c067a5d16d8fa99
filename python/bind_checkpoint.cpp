#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <type_traits>
#include <variant>

#include "checkpoint/checkpoint.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace solvane::python {
namespace {

// A new NumPy array holding a copy of the centers, in the matrix's own
// element type. The description has no owner, so the export copies; the
// pointer is never written through, the const_cast only fits the type.
nb::object centers_array(const SolvaneCheckpoint& checkpoint) {
  return std::visit(
      [](const auto& matrix) -> nb::object {
        using Element = typename std::decay_t<decltype(matrix.data)>::value_type;
        nb::ndarray<nb::numpy, Element, nb::ndim<2>, nb::c_contig> view(
            const_cast<Element*>(matrix.data.data()), {matrix.rows, matrix.cols});
        return nb::cast(view);
      },
      checkpoint.cluster_centers);
}

}  // namespace

// The sub-records and the model entries are returned as views with the
// default reference_internal policy: they keep the checkpoint alive.
void bind_checkpoint(nb::module_& m) {
  nb::class_<SolvaneCheckpoint>(
      m, "SolvaneCheckpoint",
      "Serialized Solvane model checkpoint containing cluster centers and model metadata")
      .def_static("from_json_file", &SolvaneCheckpoint::from_json_file, "path"_a,
                  "Load checkpoint from JSON file\n\nArgs:\n    path: Path to JSON "
                  "file\n\nReturns:\n    SolvaneCheckpoint instance")
      .def_static("from_json_string", &SolvaneCheckpoint::from_json_string, "json_str"_a,
                  "Load checkpoint from JSON string")
      .def_static("from_msgpack_file", &SolvaneCheckpoint::from_msgpack_file, "path"_a,
                  "Load checkpoint from MessagePack file")
      // nb::bytes takes bytes and its subclasses only: a bytearray or a
      // memoryview is refused rather than silently copied.
      .def_static(
          "from_msgpack_bytes",
          [](const nb::bytes& data) {
            return SolvaneCheckpoint::from_msgpack_bytes(std::string(data.c_str(), data.size()));
          },
          "data"_a, "Load checkpoint from MessagePack bytes")
      .def("to_json_string", &SolvaneCheckpoint::to_json_string,
           "Serialize checkpoint to JSON string")
      .def("to_json_file", &SolvaneCheckpoint::to_json_file, "path"_a,
           "Write checkpoint to JSON file")
      .def(
          "to_msgpack_bytes",
          [](const SolvaneCheckpoint& checkpoint) {
            const std::string packed = checkpoint.to_msgpack_bytes();
            return nb::bytes(packed.data(), packed.size());
          },
          "Serialize checkpoint to MessagePack bytes")
      .def("to_msgpack_file", &SolvaneCheckpoint::to_msgpack_file, "path"_a,
           "Write checkpoint to MessagePack file")
      .def("validate", &SolvaneCheckpoint::validate, "Validate checkpoint data integrity")
      .def_ro("version", &SolvaneCheckpoint::version, "Checkpoint format version")
      .def_prop_ro("cluster_centers", &centers_array, "Cluster centers as numpy array")
      .def_ro("models", &SolvaneCheckpoint::models, "List of model configurations")
      .def_ro("embedding", &SolvaneCheckpoint::embedding, "Embedding configuration")
      .def_ro("clustering", &SolvaneCheckpoint::clustering, "Clustering configuration")
      .def_ro("routing", &SolvaneCheckpoint::routing, "Routing configuration")
      .def_ro("metrics", &SolvaneCheckpoint::metrics, "Training metrics (optional fields)")
      .def_prop_ro("n_clusters", &SolvaneCheckpoint::n_clusters, "Number of clusters (computed)")
      .def_prop_ro("feature_dim", &SolvaneCheckpoint::feature_dim,
                   "Feature dimensionality (computed)")
      .def_prop_ro("dtype", &SolvaneCheckpoint::dtype, "Data type ('float32' or 'float64')")
      .def_prop_ro("embedding_model", &SolvaneCheckpoint::embedding_model, "Embedding model ID")
      .def_prop_ro("random_state", &SolvaneCheckpoint::random_state, "Random state")
      .def_prop_ro("allow_trust_remote_code", &SolvaneCheckpoint::allow_trust_remote_code,
                   "Trust remote code flag")
      .def_prop_ro("silhouette_score", &SolvaneCheckpoint::silhouette_score,
                   "Silhouette score (-1.0 if not available)");
}

}  // namespace solvane::python
