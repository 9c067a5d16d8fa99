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
// Added after everything above: the ranking entry and the explanation
// classes, then explain() on both engine classes.
void bind_explanations(nanobind::module_& m);
// Pickle support for the classes bind_explanations() registers.
void bind_explanation_pickling(nanobind::module_& m);

// Every native exception that leaves the module becomes the Python exception
// of nanobind's standard table, its message escaped where it is not valid
// UTF-8 (escape_invalid_utf8). Bindings therefore throw standard exceptions,
// not nanobind's, for any message that may quote input.
void register_exception_translation();

}  // namespace solvane::python
