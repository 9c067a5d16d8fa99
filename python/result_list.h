#pragma once

#include <nanobind/nanobind.h>

#include "engine/ranked_batch.h"
#include "python/shared_route_result.h"

namespace solvane::python {

// A new list of one new result object per row of `batch`, every one sharing
// a single table of the batch's model ids and rankings. Needs the GIL.
template <typename T>
nanobind::typed<nanobind::list, SharedRouteResult<T>> result_list(RankedBatch<T>&& batch);

// A new list of new str objects: the alternatives of `result`, best first.
template <typename T>
nanobind::typed<nanobind::list, nanobind::str> alternatives_list(
    const SharedRouteResult<T>& result);

}  // namespace solvane::python
