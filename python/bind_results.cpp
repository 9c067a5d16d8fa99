#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <string>

#include "base/message.h"
#include "python/bindings.h"
#include "python/precision.h"
#include "python/result_list.h"
#include "python/shared_route_result.h"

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
  using Result = SharedRouteResult<T>;

  // The ids are copied into new str objects on every access (the list too),
  // so nothing Python holds refers into the shared table.
  nb::class_<Result>(m, Names::kResult, kResultDoc<T>)
      .def_prop_ro("selected_model", &Result::selected_model, "Selected model ID")
      .def_prop_ro("alternatives", &alternatives_list<T>, "List of alternative model IDs")
      .def_prop_ro("cluster_id", &Result::cluster_id, "Assigned cluster ID")
      .def_prop_ro("cluster_distance", &Result::cluster_distance, "Distance to cluster center")
      // The model id is shown as stored, unescaped (a NUL too, so it is not
      // passed through format_message, which writes a NUL as text for
      // messages); the distance and the alternatives are left out on purpose.
      .def("__repr__", [](const Result& result) {
        std::string text = format_message("<{} model='", Names::kResult);
        text.append(result.selected_model());
        text.append(format_message("' cluster={}>", result.cluster_id()));
        return text;
      });
}

}  // namespace

void bind_results(nb::module_& m) {
  bind_route_result<float>(m);
  bind_route_result<double>(m);
}

}  // namespace solvane::python
