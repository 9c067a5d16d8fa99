#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "base/message.h"
#include "engine/route_result.h"
#include "python/bindings.h"
#include "python/precision.h"

namespace nb = nanobind;

namespace solvane::python {
namespace {

template <typename T>
constexpr const char* kResultDoc = nullptr;
template <>
constexpr const char* kResultDoc<float> = "Routing result for float32 precision";
template <>
constexpr const char* kResultDoc<double> = "Routing result for float64 precision";

template <typename T>
void bind_route_result(nb::module_& m) {
  using Names = Precision<T>;

  nb::class_<RouteResult<T>>(m, Names::kResult, kResultDoc<T>)
      .def_ro("selected_model", &RouteResult<T>::selected_model, "Selected model ID")
      .def_ro("alternatives", &RouteResult<T>::alternatives, "List of alternative model IDs")
      .def_ro("cluster_id", &RouteResult<T>::cluster_id, "Assigned cluster ID")
      .def_ro("cluster_distance", &RouteResult<T>::cluster_distance, "Distance to cluster center")
      // The model id is shown as stored, unescaped (a NUL too, so it is not
      // passed through format_message, which writes a NUL as text for
      // messages); the distance and the alternatives are left out on purpose.
      .def("__repr__", [](const RouteResult<T>& result) {
        return format_message("<{} model='", Names::kResult) + result.selected_model +
               format_message("' cluster={}>", result.cluster_id);
      });
}

}  // namespace

void bind_results(nb::module_& m) {
  bind_route_result<float>(m);
  bind_route_result<double>(m);
}

}  // namespace solvane::python
