"""What routing is measured against: each single model, and the per-prompt oracle."""

from __future__ import annotations

import numpy as np

from solvane.evaluate.outcomes import Outcomes

Point = tuple[float, float]  # (mean cost, mean quality)


def single_models(outcomes: Outcomes) -> dict[str, Point]:
    """Each candidate called on every prompt, over the prompts where it has a score."""
    points: dict[str, Point] = {}
    for j, model_id in enumerate(outcomes.model_ids):
        scored = ~np.isnan(outcomes.scores[:, j])
        points[model_id] = (
            float(outcomes.costs[scored, j].mean()),
            float(outcomes.scores[scored, j].mean()),
        )
    return points


def oracle(outcomes: Outcomes) -> Point:
    """Per prompt the cheapest of the models with the best score (among those scored)."""
    scores = np.where(np.isnan(outcomes.scores), -np.inf, outcomes.scores)
    best = scores.max(axis=1, keepdims=True)
    cost = np.where(scores == best, outcomes.costs, np.inf).min(axis=1)
    return float(cost.mean()), float(best.mean())


def best_model(points: dict[str, Point]) -> str:
    """The model with the best quality, the cheaper one among equals."""
    return min(points, key=lambda m: (-points[m][1], points[m][0]))


def cheapest_model(points: dict[str, Point]) -> str:
    """The model with the lowest cost, the better one among equals."""
    return min(points, key=lambda m: (points[m][0], -points[m][1]))


def dearest_model(points: dict[str, Point]) -> str:
    """The model with the highest cost, the better one among equals."""
    return min(points, key=lambda m: (-points[m][0], -points[m][1]))
