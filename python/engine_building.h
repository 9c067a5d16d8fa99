#pragma once

#include <stdexcept>
#include <utility>

#include "checkpoint/checkpoint.h"
#include "engine/solvane.h"

namespace solvane::python {

// The engine built from `checkpoint`, or its refusal raised as ValueError:
// shared by from_checkpoint and by unpickling, which rebuilds from a checkpoint.
// A standard exception, so the message (which quotes the dtype) goes through
// the module's exception translation.
template <typename T>
Solvane<T> build_engine(SolvaneCheckpoint checkpoint) {
  auto built = Solvane<T>::from_checkpoint(std::move(checkpoint));
  if (!built.has_value()) throw std::invalid_argument(built.error());
  return std::move(built).take_value();
}

}  // namespace solvane::python
