#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(solvane_core_ext, m) {
  m.doc() = "Solvane Core - High-performance routing engine";
  m.attr("__version__") = "0.1.5";
}
