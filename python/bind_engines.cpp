/*
 * Exposes the float and double instantiations of the engine template as two Python classes through
 * one shared binding template. A checkpoint enters through from_checkpoint and comes back as an
 * engine; embeddings then enter route or route_batch as NumPy arrays, are checked, and reach the
 * engine as a raw pointer with its dimensions. A single route builds its Python result in place,
 * while a batch hands the engine's ranked answer to result_list. The lambdas here do not release
 * the GIL around the routing.
 */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/solvane.h"
#include "python/array_argument.h"
#include "python/bindings.h"
#include "python/engine_building.h"
#include "python/precision.h"
#include "python/result_list.h"
#include "python/shared_route_result.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace solvane::python {
namespace {

// The docstrings of each engine class, one literal per line of help().
template <typename T>
struct EngineDocs;

// The class names in these texts are typed out, while the registered name comes from
// Precision<T>::kEngine, so a rename has to touch both. The primary template is only declared, so
// bind_engine for a type without a specialization fails to compile.
template <>
struct EngineDocs<float> {
  static constexpr const char* kClass =
      "High-performance routing engine with float32 precision\n"
      "\n"
      "This class provides intelligent model selection based on prompt clustering.\n"
      "Use Solvane32.from_checkpoint() to load a trained model.";
  static constexpr const char* kFromCheckpoint =
      "Load engine from checkpoint\n"
      "\n"
      "Args:\n"
      "    checkpoint: SolvaneCheckpoint instance with float32 dtype\n"
      "\n"
      "Returns:\n"
      "    Solvane32 engine instance\n"
      "\n"
      "Raises:\n"
      "    ValueError: If checkpoint dtype doesn't match float32";
  static constexpr const char* kRoute =
      "Route an embedding to the best model\n"
      "\n"
      "Args:\n"
      "    embedding: 1D numpy array of float32\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
      "    models: Optional list of model IDs to consider\n"
      "\n"
      "Returns:\n"
      "    RouteResult32 with selected model and alternatives";
  static constexpr const char* kRouteBatch =
      "Batch route multiple embeddings\n"
      "\n"
      "Args:\n"
      "    embeddings: 2D numpy array of float32, shape (n_samples, embedding_dim)\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
      "    models: Optional list of model IDs to consider\n"
      "\n"
      "Returns:\n"
      "    List of RouteResult32";
};

// Same texts as the float specialization with 32 replaced by 64 throughout. Nothing checks that
// the two agree, so a change of wording in one belongs in the other as well.
template <>
struct EngineDocs<double> {
  static constexpr const char* kClass =
      "High-performance routing engine with float64 precision\n"
      "\n"
      "This class provides intelligent model selection based on prompt clustering.\n"
      "Use Solvane64.from_checkpoint() to load a trained model.";
  static constexpr const char* kFromCheckpoint =
      "Load engine from checkpoint\n"
      "\n"
      "Args:\n"
      "    checkpoint: SolvaneCheckpoint instance with float64 dtype\n"
      "\n"
      "Returns:\n"
      "    Solvane64 engine instance\n"
      "\n"
      "Raises:\n"
      "    ValueError: If checkpoint dtype doesn't match float64";
  static constexpr const char* kRoute =
      "Route an embedding to the best model\n"
      "\n"
      "Args:\n"
      "    embedding: 1D numpy array of float64\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
      "    models: Optional list of model IDs to consider\n"
      "\n"
      "Returns:\n"
      "    RouteResult64 with selected model and alternatives";
  static constexpr const char* kRouteBatch =
      "Batch route multiple embeddings\n"
      "\n"
      "Args:\n"
      "    embeddings: 2D numpy array of float64, shape (n_samples, embedding_dim)\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
      "    models: Optional list of model IDs to consider\n"
      "\n"
      "Returns:\n"
      "    List of RouteResult64";
};

// T selects the array element type, the docstrings, the Python class name and the result type
// together, so the float engine pairs with float32 arrays and SharedRouteResult<float>. No
// constructor is bound: Python obtains an instance from from_checkpoint or by unpickling.
template <typename T>
void bind_engine(nb::module_& m) {
  using Engine = Solvane<T>;
  // Mutable element type and C order: read-only arrays are refused and other
  // dtypes and layouts converted; matching arrays are read in place.
  using Vector = ArrayArgument<T, 1>;
  using Rows = ArrayArgument<T, 2>;
  using Result = SharedRouteResult<T>;
  using Docs = EngineDocs<T>;

  // Solvane<T> is move-only, so nanobind registers no copy constructor.
  nb::class_<Engine>(m, Precision<T>::kEngine, Docs::kClass)
      .def_static(
          "from_checkpoint",
          // By value: the engine takes over a copy and never refers to the
          // caller's checkpoint object.
          [](SolvaneCheckpoint checkpoint) { return build_engine<T>(std::move(checkpoint)); },
          "checkpoint"_a, Docs::kFromCheckpoint)
      .def(
          "route",
          [](const Engine& engine, const Vector& embedding, float cost_bias,
             const std::vector<std::string>& models) -> nb::typed<nb::object, Result> {
            // Has to come before data() is used: the engine receives a bare pointer and a length,
            // which say nothing about the array behind them.
            embedding.require_readable("embedding");
            // Ranked straight into the answer's own buffer; the answer names
            // models by position in the engine's table of ids.
            OwnRanking ranking(engine.n_models());
            // Fills the buffer through ranking.data(). The buffer is created for n_models()
            // entries, enough to rank each model of the engine once, even if `models` narrows the
            // choice. This must run before ranking is moved from below.
            const RankedRoute<T> route = engine.route_ranked(
                embedding.data(), embedding.shape(0), cost_bias, models, ranking.data());
            // Built in place in its Python object, with no move after it.
            nb::object item = nb::inst_alloc(nb::type<Result>());
            // inst_alloc returned an instance whose C++ part is not yet constructed, so this
            // placement new has to run before inst_mark_ready. If the constructor throws, item is
            // released without a destructor running on an unfinished Result.
            new (nb::inst_ptr<Result>(item)) Result(engine.model_ids(), route, std::move(ranking));
            nb::inst_mark_ready(item);
            // borrow takes a second reference and item drops its own at the end of the scope,
            // which leaves the caller with one. The typed wrapper only affects the signature shown
            // to Python, which names the result class instead of object.
            return nb::borrow<nb::typed<nb::object, Result>>(item);
          },
          "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = std::vector<std::string>(),
          Docs::kRoute)
      .def(
          "route_batch",
          [](const Engine& engine, const Rows& embeddings, float cost_bias,
             const std::vector<std::string>& models) {
            // The pointer and the two extents describe the whole batch in C order: shape (3, 4)
            // means 3 rows of 4 values, with the second row starting at element 4.
            embeddings.require_readable("embeddings");
            // One table of ids for the whole batch, not a copy of every id per row.
            return result_list(engine.route_batch_ranked(embeddings.data(), embeddings.shape(0),
                                                         embeddings.shape(1), cost_bias, models));
          },
          "embeddings"_a, "cost_bias"_a = 0.5f, "models"_a = std::vector<std::string>(),
          Docs::kRouteBatch)
      .def("get_supported_models", &Engine::get_supported_models,
           "Get list of all supported model IDs")
      .def_prop_ro("n_clusters", &Engine::n_clusters, "Number of clusters in the model")
      .def_prop_ro("embedding_dim", &Engine::embedding_dim, "Expected embedding dimensionality")
      .def_prop_ro("dtype", &Engine::dtype, "Data type of the engine");
}

}  // namespace

// Must run before bind_batch_arrays and bind_pickling, which fetch the engine classes from m by
// name, and before bind_explanations, which finds them by C++ type.
void bind_engines(nb::module_& m) {
  bind_engine<float>(m);
  bind_engine<double>(m);
}

}  // namespace solvane::python
