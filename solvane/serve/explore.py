"""Exploration in the gateway: a share of routed requests goes to another eligible model than
the engine's first choice, by the package's exploration rule (``solvane.feedback.explore``),
with the probability the rule had of choosing it.

Without it a model is only ever observed where it is already chosen: a cheaper model that
got better where it is not chosen is never tried again, and feedback can never show it.
"""

from __future__ import annotations

import random
from collections.abc import Sequence

from solvane.feedback import explore


def explored_order(ranking: Sequence[str], eligible: Sequence[str], share: float,
                   rng: random.Random) -> tuple[tuple[str, ...], float, bool]:
    """The models to try in order, the probability the rule had of putting the first one
    there, and whether it is not the first of ``ranking``.

    ``ranking`` is the engine's (upstreams cooling down last); the rule draws among
    ``eligible`` of its models, which include its first. The chosen model goes first and the
    ranking follows it, so a failing explored model falls back to the engine's own choice;
    the rule keeps a lone eligible model.
    """
    choice = explore(ranking[0], eligible, share, rng)
    order = (choice.model, *(model for model in ranking if model != choice.model))
    return order, choice.propensity, choice.explored
