#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "base/message.h"

namespace solvane::python {

// The engine reads embeddings on the processor, so only host memory may
// reach it. The array types carry no device constraint (it would change the
// rendered signatures); the check lives here instead.
template <typename Array>
void require_host_memory(const Array& array, const char* name) {
  if (array.device_type() != nanobind::device::cpu::value) {
    throw nanobind::type_error(
        format_message("{} must be an array in host (CPU) memory", name).c_str());
  }
}

}  // namespace solvane::python
