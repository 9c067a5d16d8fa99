#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "engine/route_result.h"
#include "python/bindings.h"
#include "python/precision.h"

namespace nb = nanobind;

namespace solvane::python {
namespace {

template <typename T>
void bind_route_result(nb::module_& m) {
  using Names = Precision<T>;
  static const std::string doc = std::string("Routing result for ") + Names::kDtype + " precision";
  static const std::string repr_prefix = std::string("<") + Names::kResult + " model='";

  nb::class_<RouteResult<T>>(m, Names::kResult, doc.c_str())
      .def_ro("selected_model", &RouteResult<T>::selected_model, "Selected model ID")
      .def_ro("alternatives", &RouteResult<T>::alternatives, "List of alternative model IDs")
      .def_ro("cluster_id", &RouteResult<T>::cluster_id, "Assigned cluster ID")
      .def_ro("cluster_distance", &RouteResult<T>::cluster_distance, "Distance to cluster center")
      // The model id is shown as stored, unescaped; the distance and the
      // alternatives are left out on purpose.
      .def("__repr__", [](const RouteResult<T>& result) {
        return repr_prefix + result.selected_model +
               "' cluster=" + std::to_string(result.cluster_id) + ">";
      });
}

}  // namespace

void bind_results(nb::module_& m) {
  bind_route_result<float>(m);
  bind_route_result<double>(m);
}

}  // namespace solvane::python
