#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "formats/load_checkpoint.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(solvane_core_ext, m) {
  m.doc() = "Solvane Core - High-performance routing engine";
  solvane::python::register_exception_translation();

  // The registration order is part of the module's interface (it is also the
  // order of the generated stub): records, results, checkpoint, engines.
  solvane::python::bind_records(m);
  solvane::python::bind_results(m);
  solvane::python::bind_checkpoint(m);
  solvane::python::bind_engines(m);
  solvane::python::bind_batch_arrays(m);
  solvane::python::bind_pickling(m);

  m.def("load_checkpoint", &solvane::load_checkpoint, "path"_a,
        "Load checkpoint from file (auto-detects format)\n\nArgs:\n    path: Path to checkpoint "
        "file (.json or .msgpack)\n\nReturns:\n    SolvaneCheckpoint instance");

  m.attr("__version__") = SOLVANE_VERSION;

  // Additions to the interface above come after all of it, so its order stays.
  solvane::python::bind_explanations(m);
  solvane::python::bind_explanation_pickling(m);
}
