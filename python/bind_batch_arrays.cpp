#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/route_columns.h"
#include "engine/solvane.h"
#include "python/array_argument.h"
#include "python/bindings.h"
#include "python/numpy_arrays.h"
#include "python/precision.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace solvane::python {
namespace {

template <typename Element>
constexpr NumpyElement kElement = NumpyElement::kInt32;
template <>
constexpr NumpyElement kElement<float> = NumpyElement::kFloat32;
template <>
constexpr NumpyElement kElement<double> = NumpyElement::kFloat64;

// A NumPy array over `values`, which it takes over without copying: a capsule
// owns the vector and frees it with the array. Made by NumPy directly, which
// costs a fraction of a general export (small batches notice).
template <typename Element>
nb::object numpy_array(std::vector<Element>&& values, std::initializer_list<std::size_t> shape) {
  static_assert(std::is_same_v<Element, std::int32_t> || std::is_floating_point_v<Element>);
  auto* owned = new std::vector<Element>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<Element>*>(p); });
  PyObject* array = numpy_array_over(owned->data(), kElement<Element>,
                                     static_cast<int>(shape.size()), shape.begin(),
                                     owner.release().ptr());
  if (array == nullptr) throw nb::python_error();
  return nb::steal(array);
}

// A column name as an interned str, made once: a result's keys are then
// neither decoded nor hashed again. Kept for the life of the process (a str
// destroyed after the interpreter would crash), first made under the GIL.
nb::handle column_key(const char* name, PyObject*& cached) {
  if (cached == nullptr) {
    cached = PyUnicode_InternFromString(name);
    if (cached == nullptr) throw nb::python_error();
  }
  return cached;
}

// Column names to NumPy arrays. The stub's signature is written out below: a
// dtype-less array type would render as a bare NDArray.
template <typename T>
nb::dict columns_to_dict(RouteColumns<T>&& columns, std::size_t rows) {
  static PyObject* model_index = nullptr;
  static PyObject* cluster_id = nullptr;
  static PyObject* cluster_distance = nullptr;
  static PyObject* alternatives = nullptr;
  nb::dict arrays;
  arrays[column_key("model_index", model_index)] =
      numpy_array(std::move(columns.model_index), {rows});
  arrays[column_key("cluster_id", cluster_id)] = numpy_array(std::move(columns.cluster_id), {rows});
  arrays[column_key("cluster_distance", cluster_distance)] =
      numpy_array(std::move(columns.cluster_distance), {rows});
  arrays[column_key("alternatives", alternatives)] =
      numpy_array(std::move(columns.alternatives), {rows, columns.n_alternatives});
  return arrays;
}

// Batches this small are routed with the GIL held: releasing and taking it
// back would cost more than other threads could gain meanwhile.
constexpr std::size_t kRowsRoutedWithTheGil = 16;

// The signature and docstring of route_batch_arrays for each precision, the docstring one
// literal per line of help().
template <typename T>
struct BatchArraysDoc;

template <>
struct BatchArraysDoc<float> {
  static constexpr const char* kSignature =
      "def route_batch_arrays(self, embeddings: Annotated[NDArray[numpy.float32], "
      "dict(shape=(None, None), order='C')], cost_bias: float = 0.5, models: Sequence[str] = "
      "[], alternatives: int = 0) -> dict[str, NDArray[numpy.generic]]";
  static constexpr const char* kText =
      "Batch route multiple embeddings into columns\n"
      "\n"
      "The same routing as route_batch, returned as NumPy arrays instead of one\n"
      "result object per row.\n"
      "\n"
      "Args:\n"
      "    embeddings: 2D numpy array of float32, shape (n_samples, embedding_dim)\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
      "    models: Optional list of model IDs to consider\n"
      "    alternatives: Number of next-ranked models to return per row, capped\n"
      "        at the number of models minus one (no row has more)\n"
      "\n"
      "Returns:\n"
      "    dict of arrays: model_index (int32 index into get_supported_models(),\n"
      "    -1 where no model is eligible), cluster_id (int32), cluster_distance\n"
      "    (float32) and alternatives (int32, shape (n_samples, capped\n"
      "    alternatives), -1 padded)";
};

template <>
struct BatchArraysDoc<double> {
  static constexpr const char* kSignature =
      "def route_batch_arrays(self, embeddings: Annotated[NDArray[numpy.float64], "
      "dict(shape=(None, None), order='C')], cost_bias: float = 0.5, models: Sequence[str] = "
      "[], alternatives: int = 0) -> dict[str, NDArray[numpy.generic]]";
  static constexpr const char* kText =
      "Batch route multiple embeddings into columns\n"
      "\n"
      "The same routing as route_batch, returned as NumPy arrays instead of one\n"
      "result object per row.\n"
      "\n"
      "Args:\n"
      "    embeddings: 2D numpy array of float64, shape (n_samples, embedding_dim)\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
      "    models: Optional list of model IDs to consider\n"
      "    alternatives: Number of next-ranked models to return per row, capped\n"
      "        at the number of models minus one (no row has more)\n"
      "\n"
      "Returns:\n"
      "    dict of arrays: model_index (int32 index into get_supported_models(),\n"
      "    -1 where no model is eligible), cluster_id (int32), cluster_distance\n"
      "    (float64) and alternatives (int32, shape (n_samples, capped\n"
      "    alternatives), -1 padded)";
};

template <typename T>
void bind_batch_arrays(nb::module_& m) {
  using Engine = Solvane<T>;
  using Rows = ArrayArgument<T, 2>;
  nb::handle engine_class = m.attr(Precision<T>::kEngine);

  nb::cpp_function_def(
      [](const Engine& engine, const Rows& embeddings, float cost_bias,
         const std::vector<std::string>& models, std::int32_t alternatives) {
        embeddings.require_readable("embeddings");
        const std::size_t rows = embeddings.shape(0);
        const auto route = [&] {
          return engine.route_batch_columns(embeddings.data(), rows, embeddings.shape(1),
                                            cost_bias, models, alternatives);
        };
        if (rows <= kRowsRoutedWithTheGil) return columns_to_dict(route(), rows);
        RouteColumns<T> columns;
        {
          // The engine is immutable and the arguments are held by this call, so
          // other Python threads may run while the batch is routed.
          nb::gil_scoped_release released;
          columns = route();
        }
        return columns_to_dict(std::move(columns), rows);
      },
      nb::scope(engine_class), nb::name("route_batch_arrays"), nb::is_method(),
      nb::sig(BatchArraysDoc<T>::kSignature), "embeddings"_a,
      "cost_bias"_a = 0.5f, "models"_a = std::vector<std::string>(), "alternatives"_a = 0,
      BatchArraysDoc<T>::kText);
}

}  // namespace

// The explicit template argument selects the template above, so these calls do not recurse.
void bind_batch_arrays(nb::module_& m) {
  bind_batch_arrays<float>(m);
  bind_batch_arrays<double>(m);
}

}  // namespace solvane::python
