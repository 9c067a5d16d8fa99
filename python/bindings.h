#pragma once

#include <nanobind/nanobind.h>

namespace solvane::python {

// Each registers its classes with their members, in the order Python sees
// them; module.cpp calls them in registration order.
void bind_records(nanobind::module_& m);
void bind_results(nanobind::module_& m);
void bind_checkpoint(nanobind::module_& m);
void bind_engines(nanobind::module_& m);
// Members added to the classes above, after their own: columnar batch
// routing on the engines, and pickle support.
void bind_batch_arrays(nanobind::module_& m);
void bind_pickling(nanobind::module_& m);

}  // namespace solvane::python
