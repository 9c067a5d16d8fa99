#pragma once

#include <string>

#include "checkpoint/checkpoint.h"

namespace solvane {

// Reads the checkpoint file at `path`, choosing the format by the name alone:
// a name ending in ".msgpack" or ".bin" (case-sensitive) is MessagePack,
// anything else JSON. The chosen reader's exceptions pass through unchanged.
SolvaneCheckpoint load_checkpoint(const std::string& path);

}  // namespace solvane
