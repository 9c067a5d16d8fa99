#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "engine/ranked_batch.h"
#include "python/shared_route_result.h"

namespace solvane::python {

// A new list of one new result object per row of `batch`, every one sharing
// a single table of `model_ids` (the engine's supported models, which the
// batch's rankings index) and of the batch's rankings. Needs the GIL.
template <typename T>
nanobind::typed<nanobind::list, SharedRouteResult<T>> result_list(
    std::vector<std::string> model_ids, RankedBatch<T>&& batch);

// A new list of new str objects: the alternatives of `result`, best first.
template <typename T>
nanobind::typed<nanobind::list, nanobind::str> alternatives_list(
    const SharedRouteResult<T>& result);

}  // namespace solvane::python
