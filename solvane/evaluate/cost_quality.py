"""The cost–quality curve of a checkpoint on held-out prompts, with its baselines and metrics."""

from __future__ import annotations

import dataclasses
import json
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.evaluate import baselines
from solvane.evaluate.breakpoints import breakpoints
from solvane.evaluate.frontier import FloatArray, frontier
from solvane.evaluate.metrics import Metrics, call_share_metrics, routing_metrics
from solvane.evaluate.outcomes import (
    IntArray,
    OutOfDistributionPolicy,
    Outcomes,
    bias_values,
    decisions,
    prepare,
    shortest,
)

GRID_STEP = 0.01


def default_biases(checkpoint: ext.SolvaneCheckpoint, outcomes: Outcomes) -> npt.NDArray[np.float32]:
    """0 to 1 in steps of 0.01, and every bias in (0, 1] where an occupied cluster's winner
    changes: no decision the engine makes in that range is missed."""
    grid = np.round(np.arange(0, 1 + GRID_STEP / 2, GRID_STEP), 2).astype(np.float32)
    exact = breakpoints(checkpoint, candidates=outcomes.candidates, clusters=outcomes.clusters)
    return np.unique(np.concatenate([grid, exact]))


@dataclasses.dataclass(frozen=True)
class Trace:
    """The router's operating points: per bias the choice in each occupied cluster and the
    mean quality, mean cost and call shares it gives."""

    biases: npt.NDArray[np.float32]
    choices: IntArray  # (biases, occupied clusters): candidate column
    quality: FloatArray
    cost: FloatArray
    shares: FloatArray  # (biases, candidates)
    excluded_prompts: int


def trace(
    checkpoint: ext.SolvaneCheckpoint, outcomes: Outcomes, biases: npt.ArrayLike
) -> Trace:
    """Routes at every bias and sums per occupied cluster, so a bias costs O(clusters)."""
    values = bias_values(biases)
    choices = decisions(checkpoint, outcomes, values)
    n_slots, n_models = len(outcomes.clusters), len(outcomes.model_ids)
    scored = ~np.isnan(outcomes.scores)

    def per_slot(values: FloatArray) -> FloatArray:
        sums = np.zeros((n_slots, n_models))
        np.add.at(sums, outcomes.slot, values)
        return sums

    score_sums = per_slot(np.where(scored, outcomes.scores, 0.0))
    cost_sums = per_slot(np.where(scored, outcomes.costs, 0.0))
    scored_counts = per_slot(scored.astype(np.float64))
    prompt_counts = np.bincount(outcomes.slot, minlength=n_slots).astype(np.float64)
    slots = np.arange(n_slots)
    counted = scored_counts[slots, choices].sum(axis=1)
    shares = np.stack(
        [((choices == j) * prompt_counts).sum(axis=1) for j in range(n_models)], axis=1
    ) / outcomes.n_prompts
    # A prompt whose routed model has no score at some bias is left out of that bias's means.
    used = np.zeros((n_slots, n_models), dtype=bool)
    used[np.broadcast_to(slots, choices.shape), choices] = True
    unscored = (~scored & used[outcomes.slot]).any(axis=1).sum()
    with np.errstate(invalid="ignore", divide="ignore"):
        quality = score_sums[slots, choices].sum(axis=1) / counted
        cost = cost_sums[slots, choices].sum(axis=1) / counted
    return Trace(values, choices, quality, cost, shares,
                 outcomes.excluded_prompts + int(unscored))


@dataclasses.dataclass(frozen=True)
class Curve:
    """A router's mean quality and mean cost per query at each cost bias, and its baselines.

    ``cost_biases``, ``quality`` and ``cost`` have one entry per bias (the biases are the
    float32 values the engine routed with); ``shares`` maps each candidate model to its share
    of calls per bias. ``single_models`` maps each candidate to the (cost, quality) of calling
    it alone; ``oracle`` is the (cost, quality) of calling, per prompt, the cheapest model with
    the best score; ``hull`` holds the (cost, quality) vertices of the best that random mixes
    of single models reach, from the cheapest model to the best one: what routing must beat.
    ``excluded_prompts`` counts the prompts left out for a missing score. Costs are in
    ``cost_unit``: "USD per query" with token counts, else "USD per 1M tokens".
    ``best_model``, ``cheapest_model`` and ``dearest_model`` name the single models the
    metrics measure against (the dearest: the highest cost, the better among equals).
    """

    cost_biases: npt.NDArray[np.float32]
    quality: FloatArray
    cost: FloatArray
    shares: dict[str, FloatArray]
    single_models: dict[str, tuple[float, float]]
    oracle: tuple[float, float]
    hull: FloatArray
    excluded_prompts: int
    metrics: Metrics
    cost_unit: str
    n_prompts: int
    best_model: str
    cheapest_model: str
    dearest_model: str

    def to_dict(self) -> dict[str, Any]:
        """Plain lists, numbers and strings; biases in their shortest float32 form."""
        return {
            "cost_unit": self.cost_unit,
            "n_prompts": self.n_prompts,
            "excluded_prompts": self.excluded_prompts,
            "cost_biases": [shortest(b) for b in self.cost_biases],
            "quality": _plain(self.quality),
            "cost": _plain(self.cost),
            "shares": {m: _plain(s) for m, s in self.shares.items()},
            "single_models": {
                m: {"cost": c, "quality": q} for m, (c, q) in self.single_models.items()
            },
            "best_model": self.best_model,
            "cheapest_model": self.cheapest_model,
            "dearest_model": self.dearest_model,
            "oracle": {"cost": self.oracle[0], "quality": self.oracle[1]},
            "hull": [{"cost": float(c), "quality": float(q)} for c, q in self.hull],
            "metrics": dict(self.metrics),
        }

    def to_json(self) -> str:
        """The curve as a JSON document (NaN, where a bias had no scored call, as null)."""
        return json.dumps(self.to_dict(), indent=2, allow_nan=False)


def _plain(values: FloatArray) -> list[float | None]:
    return [float(v) if np.isfinite(v) else None for v in values]


def curve(
    checkpoint: ext.SolvaneCheckpoint,
    embeddings: npt.ArrayLike,
    scores: npt.ArrayLike,
    *,
    cost_biases: npt.ArrayLike | None = None,
    models: Sequence[str] | None = None,
    token_counts: npt.ArrayLike | None = None,
    complete_prompts_only: bool = True,
    out_of_distribution: OutOfDistributionPolicy | None = None,
) -> Curve:
    """Routes held-out prompts with the engine at each cost bias and scores the decisions.

    ``embeddings`` (n, d) are the prompts as given to ``fit`` (normalised here as the
    checkpoint records); ``scores`` (n, m) holds each prompt's score in [0, 1] for every
    checkpoint model, columns in checkpoint order, NaN where not evaluated. ``cost_biases``
    defaults to 0 to 1 in steps of 0.01 plus every bias where a cluster's choice changes, so
    the curve shows every decision the engine makes in that range; a larger bias favours
    cheaper models. ``models`` restricts the candidates as the filter of ``route`` does.

    Cost of a call: with ``token_counts`` ((n, 2) input and output tokens per prompt, or
    (n, m, 2) per prompt and model) the price in USD; without, the model's blended price per
    1M tokens, as the engine ranks. A routed model without a score is never guessed: by
    default only prompts scored for every candidate count (the rest are counted in
    ``excluded_prompts``); with ``complete_prompts_only=False`` every prompt counts, and each
    mean skips the calls that have no score.

    ``out_of_distribution`` (distance statistics and an ``OutOfDistribution`` policy): the
    prompts beyond its threshold are routed as the policy routes them.
    """
    outcomes = prepare(checkpoint, embeddings, scores, models=models, token_counts=token_counts,
                       complete_prompts_only=complete_prompts_only,
                       out_of_distribution=out_of_distribution)
    biases = default_biases(checkpoint, outcomes) if cost_biases is None else cost_biases
    routed = trace(checkpoint, outcomes, biases)
    points = baselines.single_models(outcomes)
    oracle = baselines.oracle(outcomes)
    best, cheapest = baselines.best_model(points), baselines.cheapest_model(points)
    dearest = baselines.dearest_model(points)
    singles = np.array(list(points.values()))
    hull = frontier(singles)
    router = np.column_stack([routed.cost, routed.quality])
    router = router[np.isfinite(router).all(axis=1)]
    column = {m: j for j, m in enumerate(outcomes.model_ids)}
    shares = call_share_metrics(
        routed.quality, routed.shares[:, column[dearest]], routed.shares[:, column[best]],
        (points[cheapest][1], float(cheapest == dearest), float(cheapest == best)),
        points[best][1])
    metrics = routing_metrics(router, points[cheapest], points[best], hull,
                              frontier(np.vstack([singles, [oracle]])), shares)
    return Curve(
        cost_biases=routed.biases,
        quality=routed.quality,
        cost=routed.cost,
        shares={m: routed.shares[:, j] for j, m in enumerate(outcomes.model_ids)},
        single_models=points,
        oracle=oracle,
        hull=hull,
        excluded_prompts=routed.excluded_prompts,
        metrics=metrics,
        cost_unit=outcomes.cost_unit,
        n_prompts=outcomes.n_prompts,
        best_model=best,
        cheapest_model=cheapest,
        dearest_model=dearest,
    )
