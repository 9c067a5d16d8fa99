#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/solvane.h"
#include "python/bindings.h"
#include "python/engine_building.h"
#include "python/host_memory.h"
#include "python/precision.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace solvane::python {
namespace {

// The docstrings of one engine class, filled with its precision's names.
template <typename T>
struct EngineDocs {
  std::string cls;
  std::string from_checkpoint;
  std::string route;
  std::string route_batch;

  EngineDocs() {
    using Names = Precision<T>;
    const std::string dtype = Names::kDtype;
    const std::string engine = Names::kEngine;
    const std::string result = Names::kResult;
    cls = "High-performance routing engine with " + dtype +
          " precision\n\nThis class provides intelligent model selection based on prompt "
          "clustering.\nUse " +
          engine + ".from_checkpoint() to load a trained model.";
    from_checkpoint =
        "Load engine from checkpoint\n\nArgs:\n    checkpoint: SolvaneCheckpoint instance with " +
        dtype + " dtype\n\nReturns:\n    " + engine +
        " engine instance\n\nRaises:\n    ValueError: If checkpoint dtype doesn't match " + dtype;
    route = "Route an embedding to the best model\n\nArgs:\n    embedding: 1D numpy array of " +
            dtype +
            "\n    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n    models: "
            "Optional list of model IDs to consider\n\nReturns:\n    " +
            result + " with selected model and alternatives";
    route_batch =
        "Batch route multiple embeddings\n\nArgs:\n    embeddings: 2D numpy array of " + dtype +
        ", shape (n_samples, embedding_dim)\n    cost_bias: Cost preference (0.0=highest quality, "
        "1.0=cheapest)\n    models: Optional list of model IDs to consider\n\nReturns:\n    List "
        "of " +
        result;
  }
};

template <typename T>
void bind_engine(nb::module_& m) {
  using Engine = Solvane<T>;
  // Mutable element type and C order: nanobind refuses read-only arrays and
  // converts other dtypes and layouts; matching arrays are read in place.
  using Vector = nb::ndarray<T, nb::ndim<1>, nb::c_contig>;
  using Rows = nb::ndarray<T, nb::ndim<2>, nb::c_contig>;
  static const EngineDocs<T> docs;

  // Solvane<T> is move-only, so nanobind registers no copy constructor.
  nb::class_<Engine>(m, Precision<T>::kEngine, docs.cls.c_str())
      .def_static(
          "from_checkpoint",
          // By value: the engine takes over a copy and never refers to the
          // caller's checkpoint object.
          [](SolvaneCheckpoint checkpoint) { return build_engine<T>(std::move(checkpoint)); },
          "checkpoint"_a, docs.from_checkpoint.c_str())
      .def(
          "route",
          [](const Engine& engine, const Vector& embedding, float cost_bias,
             const std::vector<std::string>& models) {
            require_host_memory(embedding, "embedding");
            return engine.route(embedding.data(), embedding.shape(0), cost_bias, models);
          },
          "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = std::vector<std::string>(),
          docs.route.c_str())
      .def(
          "route_batch",
          [](const Engine& engine, const Rows& embeddings, float cost_bias,
             const std::vector<std::string>& models) {
            require_host_memory(embeddings, "embeddings");
            return engine.route_batch(embeddings.data(), embeddings.shape(0), embeddings.shape(1),
                                      cost_bias, models);
          },
          "embeddings"_a, "cost_bias"_a = 0.5f, "models"_a = std::vector<std::string>(),
          docs.route_batch.c_str())
      .def("get_supported_models", &Engine::get_supported_models,
           "Get list of all supported model IDs")
      .def_prop_ro("n_clusters", &Engine::n_clusters, "Number of clusters in the model")
      .def_prop_ro("embedding_dim", &Engine::embedding_dim, "Expected embedding dimensionality")
      .def_prop_ro("dtype", &Engine::dtype, "Data type of the engine");
}

}  // namespace

void bind_engines(nb::module_& m) {
  bind_engine<float>(m);
  bind_engine<double>(m);
}

}  // namespace solvane::python
