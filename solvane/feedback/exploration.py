"""Which model an explored request goes to, and the propensity logged with it.

The rule (``router.explore: share``): among the models eligible for a request (the routed
model and the others its allow-list leaves), the routed model is kept with probability
``1 - share``; otherwise one of the other eligible models is chosen uniformly. The propensity
is the probability the rule had of choosing the model that answers: ``1 - share`` for the
routed model, ``share / (n - 1)`` for each of the other ``n - 1``. With one eligible model, a
share of 0, or after a fallback (the caller does not explore then), the routed model answers
with propensity 1.

Uniform choice costs at most ``share`` of the requests going to a model the checkpoint ranks
lower, and gives every eligible model a share of every cluster's traffic: without it, a model
that is never routed to in a cluster is never observed there, and a cheaper model that
improved is never tried again.
"""

from __future__ import annotations

import dataclasses
import random
from collections.abc import Sequence


@dataclasses.dataclass(frozen=True)
class ExplorationChoice:
    """The model that answers, the probability the rule had of choosing it, and whether it is
    another model than the routed one."""

    model: str
    propensity: float
    explored: bool


def explore(
    routed: str, eligible: Sequence[str], share: float, rng: random.Random | None = None,
) -> ExplorationChoice:
    """Applies the exploration rule to a request routed to ``routed``.

    ``eligible`` are the models the request may go to (its allow-list applied), including
    ``routed``; ``share`` in [0, 1). ``rng`` draws the choice (default: the module's own).

    Raises ValueError for a share outside [0, 1) or a routed model that is not eligible.
    """
    if not 0.0 <= share < 1.0:
        raise ValueError(f"the exploration share must lie in [0, 1), got {share}")
    if routed not in eligible:
        raise ValueError(f"the routed model {routed!r} is not among the eligible models")
    others = [model for model in dict.fromkeys(eligible) if model != routed]
    if share == 0.0 or not others:
        return ExplorationChoice(routed, 1.0, False)
    draw = (rng or random).random()
    if draw >= share:
        return ExplorationChoice(routed, 1.0 - share, False)
    picked = others[min(int(draw / share * len(others)), len(others) - 1)]
    return ExplorationChoice(picked, share / len(others), True)
