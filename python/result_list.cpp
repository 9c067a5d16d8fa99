/*
 * Builds the Python lists handed out for routing results, filling presized lists slot by slot
 * through the C API. One function turns a batch into result objects that share one table; the
 * other reads a single result through its ranked accessors and makes a string per alternative.
 * Both report a Python failure by throwing.
 */
#include "python/result_list.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace nb = nanobind;

namespace solvane::python {

template <typename T>
nb::typed<nb::list, SharedRouteResult<T>> result_list(RankedBatch<T>&& batch) {
  using Result = SharedRouteResult<T>;
  const std::size_t rows = batch.cluster_id.size();
  // Only the ids and rankings are moved out; the per-row cluster ids and distances stay in `batch`
  // for the loop.
  const std::shared_ptr<const SharedRankings> shared = std::make_shared<const SharedRankings>(
      SharedRankings{std::move(batch.model_ids), std::move(batch.rankings)});
  nb::handle result_type = nb::type<Result>();
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(rows)));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t row = 0; row < rows; ++row) {
    const std::int32_t cluster_id = batch.cluster_id[row];
    // Each object is built in place in its instance: no lookup of the type and
    // no move per row. A failure leaves the list's later slots empty, which it
    // frees as it frees any list.
    nb::object item = nb::inst_alloc(result_type);
    // The constructor indexes the shared rankings by `cluster_id`, so each id must be a valid
    // position there.
    new (nb::inst_ptr<Result>(item)) Result(shared, cluster_id, batch.cluster_distance[row]);
    // From here nanobind runs the destructor when the object dies, dropping its share of the
    // table.
    nb::inst_mark_ready(item);
    // The macro steals the reference, hence release().
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(row), item.release().ptr());
  }
  return nb::borrow<nb::typed<nb::list, Result>>(list);
}

template <typename T>
nb::typed<nb::list, nb::str> alternatives_list(const SharedRouteResult<T>& result) {
  const std::size_t n_ranked = result.n_ranked();
  // Rank 0 is the selected model: 3 ranked give 2 alternatives, ranks 1 and 2. The test keeps 0 -
  // 1 from wrapping around.
  const std::size_t n_alternatives = n_ranked > 0 ? n_ranked - 1 : 0;
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(n_alternatives)));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < n_alternatives; ++i) {
    const std::string_view id = result.ranked_id(i + 1);
    PyObject* text = PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
    // An id that is not valid UTF-8 ends up here.
    if (text == nullptr) throw nb::python_error();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), text);
  }
  return nb::borrow<nb::typed<nb::list, nb::str>>(list);
}

// The header only declares the templates, so both precisions are instantiated here for other
// sources to link against.
template nb::typed<nb::list, SharedRouteResult<float>> result_list(RankedBatch<float>&&);
template nb::typed<nb::list, SharedRouteResult<double>> result_list(RankedBatch<double>&&);
template nb::typed<nb::list, nb::str> alternatives_list(const SharedRouteResult<float>&);
template nb::typed<nb::list, nb::str> alternatives_list(const SharedRouteResult<double>&);

}  // namespace solvane::python
