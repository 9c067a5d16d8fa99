"""The gateway's choice for a routed request: the engine's decision, then the
out-of-distribution policy, then exploration; and what the log says of the model that
answered.

A prompt the policy sends elsewhere is not explored: the policy's model is its answer for
certain. A model that answered after the chosen one failed (a fallback) was not drawn by the
policy at all: it is logged as not explored with propensity 1, a plain observation. Weighting
it by the policy's own small (or zero) probability for that model would give one answer that
an upstream failure brought about the weight of many drawn ones.
"""

from __future__ import annotations

import dataclasses
import random
from collections.abc import Sequence

from solvane.ood import policy_target, score_route
from solvane.serve import metrics
from solvane.serve.config import RouterSection
from solvane.serve.decide import Decision, Serving
from solvane.serve.explore import explored_order


@dataclasses.dataclass(frozen=True)
class Choice:
    decision: Decision
    # The models to try, in order (before max_attempts cuts the list).
    order: tuple[str, ...]
    # The probability the policy had of choosing order[0].
    propensity: float
    explored: bool
    # None when the checkpoint has no distance statistics to place the prompt in.
    distance_quantile: float | None = None
    out_of_distribution: bool | None = None

    @property
    def model(self) -> str:
        return self.order[0]

    def answered_by(self, model: str) -> tuple[float, bool]:
        """The propensity and ``explored`` to log for an answer by ``model``."""
        if model == self.order[0]:
            return self.propensity, self.explored
        return 1.0, False


def choose(serving: Serving, decision: Decision, router: RouterSection,
           rng: random.Random, eligible: Sequence[str] | None = None) -> Choice:
    """The choice for ``decision``, whose ranking holds the models the request may go to
    (those with an upstream), in the order to try them; the policy and exploration choose
    among ``eligible`` of them (default: all)."""
    among = decision.ranking if eligible is None else tuple(eligible)
    policy = serving.router.out_of_distribution
    # "best" is the best of the models this request may go to, so it always has an upstream.
    target = None if policy is None else policy_target(policy, serving.router.checkpoint,
                                                       among)
    scored = score_route(serving.router.distance_stats, decision.cluster_id,
                         decision.cluster_distance, decision.ranking,
                         above=None if policy is None else policy.above, target=target)
    if scored.out_of_distribution and target is not None:
        return Choice(decision, tuple(scored.ranking), 1.0, False, scored.distance_quantile,
                      True)
    order, propensity, explored = explored_order(decision.ranking, among, router.explore, rng)
    return Choice(decision, order, propensity, explored, scored.distance_quantile,
                  scored.out_of_distribution)


def counted(choice: Choice) -> Choice:
    """``choice``, counted in the metrics of explored and out-of-distribution requests."""
    if choice.explored:
        metrics.EXPLORED.labels(choice.model).inc()
    if choice.out_of_distribution:
        metrics.OUT_OF_DISTRIBUTION.labels(str(choice.decision.cluster_id)).inc()
    return choice
