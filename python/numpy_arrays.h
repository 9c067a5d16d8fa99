#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace solvane::python {

// Where an array argument's values are, read in place.
struct FloatArrayView {
  const void* data = nullptr;
  std::size_t shape[2] = {0, 0};
};

// Fills `view` and returns true when `object` is a numpy.ndarray (exactly,
// not a subclass) of `ndim` dimensions (1 or 2) holding `element_size`-byte
// floats in native byte order, C-ordered, aligned and writable: an array the
// engine can read as it is. Reads the array's fields without calling into
// NumPy, so it costs a few loads; false for anything else, which the caller
// then converts the general way. Needs the GIL.
bool view_float_array(PyObject* object, std::size_t element_size, int ndim, FloatArrayView* view);

// Element types of the arrays that results are returned in.
enum class NumpyElement : std::uint8_t { kInt32, kFloat32, kFloat64 };

// A new writable, C-ordered NumPy array of `ndim` dimensions over `data`,
// which `owner` keeps alive: the array takes the reference to `owner` over,
// also when it fails. Returns nullptr with a Python error set on failure.
// Needs the GIL; imports NumPy's function table at the first call.
PyObject* numpy_array_over(void* data, NumpyElement element, int ndim, const std::size_t* shape,
                           PyObject* owner);

}  // namespace solvane::python
