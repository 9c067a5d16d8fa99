#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "python/host_memory.h"
#include "python/numpy_arrays.h"

namespace solvane::python {

// An array argument of N (1 or 2) dimensions of T, as the engine reads it.
// A NumPy array that needs no conversion is read in place (view_float_array),
// which costs a few loads; anything else goes through nanobind's
// ndarray<T, ndim<N>, c_contig>, which converts or refuses it as it always
// has, with the same messages. Signatures render as that type.
template <typename T, int N>
class ArrayArgument {
 public:
  using General = nanobind::ndarray<T, nanobind::ndim<N>, nanobind::c_contig>;

  ArrayArgument() = default;
  ArrayArgument(const T* data, const std::size_t* shape) : data_(data) {
    for (int i = 0; i < N; ++i) shape_[i] = shape[i];
  }
  explicit ArrayArgument(General general) : general_(std::move(general)) {
    data_ = general_.data();
    for (int i = 0; i < N; ++i) shape_[i] = general_.shape(static_cast<std::size_t>(i));
    is_general_ = true;
  }

  // The values; valid once require_readable() has passed.
  const T* data() const { return data_; }
  std::size_t shape(std::size_t i) const { return shape_[i]; }
  // Throws the host-memory TypeError for an array that lives elsewhere
  // (only one taken the general way can: a NumPy array read in place is in
  // host memory). An array off its element alignment (a view into a byte
  // buffer, which the general way passes on as it is) is copied, since the
  // kernels read whole values.
  void require_readable(const char* name) const {
    if (!is_general_) return;
    python::require_host_memory(general_, name);
    if (reinterpret_cast<std::uintptr_t>(data_) % alignof(T) == 0) return;
    std::size_t count = 1;
    for (const std::size_t extent : shape_) count *= extent;
    aligned_.resize(count);
    std::memcpy(aligned_.data(), data_, count * sizeof(T));
    data_ = aligned_.data();
  }

 private:
  mutable const T* data_ = nullptr;
  std::size_t shape_[N] = {};
  // Holds a converted array (or the imported one) for the call.
  General general_;
  bool is_general_ = false;
  mutable std::vector<T> aligned_;
};

}  // namespace solvane::python

namespace nanobind::detail {

template <typename T, int N>
struct type_caster<solvane::python::ArrayArgument<T, N>> {
  using Argument = solvane::python::ArrayArgument<T, N>;
  using GeneralCaster = make_caster<typename Argument::General>;
  NB_TYPE_CASTER(Argument, GeneralCaster::Name)

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    solvane::python::FloatArrayView view;
    if (solvane::python::view_float_array(src.ptr(), sizeof(T), N, &view)) {
      value = Argument(static_cast<const T*>(view.data), view.shape);
      return true;
    }
    GeneralCaster general;
    if (!general.from_python(src, flags, cleanup)) return false;
    value = Argument(std::move(general.value));
    return true;
  }

};

}  // namespace nanobind::detail
