#pragma once

#include <cstdint>
#include <vector>

#include "engine/model_scorer.h"

namespace solvane {

// A routing decision with the values behind it: what route() computes and
// reduces to model ids.
template <typename T>
struct RouteExplanation {
  std::int32_t cluster_id = -1;
  // Euclidean distance to the assigned center, in the engine's precision.
  T cluster_distance = 0;
  // The weight the scorer gave the normalised price (float32 in both precisions).
  float cost_weight = 0.0f;
  // The eligible models in route()'s order, best first: the first entry is
  // its selected model, the others its alternatives.
  std::vector<ModelScore> ranking;
};

}  // namespace solvane
