#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace solvane {

// The answer to one routing request.
template <typename T>
struct RouteResult {
  // Best-ranked model; empty when no model is eligible.
  std::string selected_model;
  // The other ranked models, best first.
  std::vector<std::string> alternatives;
  std::int32_t cluster_id = -1;
  // Euclidean distance to the assigned center, in the engine's precision.
  T cluster_distance = 0;
};

}  // namespace solvane
