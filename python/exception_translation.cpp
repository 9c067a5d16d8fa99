#include <nanobind/nanobind.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "base/utf8.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace solvane::python {
namespace {

// A Python str is built from the message as UTF-8, so a message quoting
// bytes that are not text (a stretch of a corrupt JSON file, half a
// character) would fail to convert and a UnicodeDecodeError would replace the
// real error. Escaping them keeps the exception's type and its whole text.
void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, escape_invalid_utf8(message).c_str());
}

// nanobind's table of standard exceptions, with every message made text.
// Anything that is not a standard exception is rethrown by not being caught,
// and passes to the next translator.
void translate(const std::exception_ptr& thrown, void*) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc& e) {
    raise(PyExc_MemoryError, e.what());
  } catch (const std::domain_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    raise(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    raise(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    raise(PyExc_RuntimeError, e.what());
  }
}

}  // namespace

void register_exception_translation() { nb::register_exception_translator(&translate); }

}  // namespace solvane::python
