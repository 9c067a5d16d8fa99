#include "python/numpy_arrays.h"

// NumPy's headers give the layout of its array objects, which NumPy keeps
// stable across releases (1.x and 2.x alike): arguments are read through
// their fields alone. Results are made through NumPy's function table,
// imported at the first result (every NumPy from 1.x on serves it), so
// importing the module does not import NumPy. All use of NumPy's C
// interface stays in this file.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL solvane_numpy_api
#include <numpy/arrayobject.h>

#include <atomic>
#include <cstring>

namespace solvane::python {
namespace {

// numpy.ndarray, found the first time an object of that name comes by. Read
// and written under the GIL; atomic so that no thread ever sees it torn.
std::atomic<PyTypeObject*> ndarray_type{nullptr};

bool is_ndarray_type(PyTypeObject* type) {
  PyTypeObject* known = ndarray_type.load(std::memory_order_relaxed);
  if (type == known) return true;
  if (known != nullptr || std::strcmp(type->tp_name, "numpy.ndarray") != 0) return false;
  // An object of that name means NumPy is loaded: confirm that the type is
  // its ndarray (not another type of the same name) without importing.
  PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
  if (numpy == nullptr) return false;
  PyObject* found = PyObject_GetAttrString(numpy, "ndarray");
  if (found == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (found != reinterpret_cast<PyObject*>(type)) {
    Py_DECREF(found);
    return false;
  }
  // The reference is kept: the type must outlive the pointer kept here.
  ndarray_type.store(type, std::memory_order_relaxed);
  return true;
}

// NumPy's function table, imported once. Two threads may both import it
// (the import can let another thread run); each stores the same table, with
// the GIL held.
bool has_numpy_api() {
  if (PyArray_API != nullptr) return true;
  return _import_array() == 0;
}

int type_number(NumpyElement element) {
  switch (element) {
    case NumpyElement::kInt32:
      return NPY_INT32;
    case NumpyElement::kFloat32:
      return NPY_FLOAT32;
    case NumpyElement::kFloat64:
      break;
  }
  return NPY_FLOAT64;
}

}  // namespace

PyObject* numpy_array_over(void* data, NumpyElement element, int ndim, const std::size_t* shape,
                           PyObject* owner) {
  if (!has_numpy_api()) {
    Py_DECREF(owner);
    return nullptr;
  }
  npy_intp dims[2] = {0, 0};
  for (int i = 0; i < ndim; ++i) dims[i] = static_cast<npy_intp>(shape[i]);
  PyObject* array = PyArray_SimpleNewFromData(ndim, dims, type_number(element), data);
  if (array == nullptr) {
    Py_DECREF(owner);
    return nullptr;
  }
  // Steals `owner`, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) != 0) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

bool view_float_array(PyObject* object, std::size_t element_size, int ndim, FloatArrayView* view) {
  if (!is_ndarray_type(Py_TYPE(object))) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  const int type_num = element_size == sizeof(float) ? NPY_FLOAT : NPY_DOUBLE;
  constexpr int kReadable = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE;
  if (PyArray_NDIM(array) != ndim || (PyArray_FLAGS(array) & kReadable) != kReadable ||
      PyArray_DESCR(array)->type_num != type_num || !PyArray_ISNOTSWAPPED(array)) {
    return false;
  }
  view->data = PyArray_DATA(array);
  for (int i = 0; i < ndim; ++i) view->shape[i] = static_cast<std::size_t>(PyArray_DIMS(array)[i]);
  return true;
}

}  // namespace solvane::python
