"""Choosing the cost bias that meets a budget or a quality bar, with a bootstrap interval."""

from __future__ import annotations

import dataclasses
import json
import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.errors import InputError
from solvane.evaluate import baselines
from solvane.evaluate.cost_quality import Trace, default_biases, trace
from solvane.evaluate.frontier import at_least, at_most
from solvane.evaluate.outcomes import (
    FloatArray,
    OutOfDistributionPolicy,
    Outcomes,
    decisions,
    known_ids,
    per_prompt,
    prepare,
    shortest,
)

N_RESAMPLES = 1000
CONFIDENCE = 0.95
# Resampled prompt indices held in memory at once, so large sets bootstrap in chunks.
_BOOTSTRAP_CHUNK = 5_000_000


class UnreachableTargetError(InputError):
    """No cost bias meets the target; ``closest`` is the nearest value any bias reaches, at
    ``cost_bias``."""

    def __init__(self, message: str, *, target: str, closest: float, cost_bias: float) -> None:
        self.closest = closest
        self.cost_bias = cost_bias
        super().__init__(message, source=target)


@dataclasses.dataclass(frozen=True)
class Calibration:
    """The cost bias that meets a target, and the mean cost and quality expected there.

    ``interval`` maps "cost" and "quality" to a (low, high) bootstrap percentile interval
    of the mean over prompts, from ``n_resamples`` resamples at level ``confidence``.
    ``shares`` is each candidate's share of calls at ``cost_bias``. A larger bias favours
    cheaper models.
    """

    cost_bias: float
    expected_cost: float
    expected_quality: float
    interval: dict[str, tuple[float, float]]
    target: str
    shares: dict[str, float]
    cost_unit: str
    n_prompts: int
    n_resamples: int
    confidence: float

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self), indent=2, allow_nan=False)


@dataclasses.dataclass(frozen=True)
class _Target:
    """What a target measures at each bias, its limit, and which feasible bias is preferred."""

    name: str
    limit: float
    values: FloatArray
    is_ceiling: bool  # the value must stay at or below the limit
    describe: str  # "{limit}" and "{closest}" are filled in

    def feasible(self) -> npt.NDArray[np.bool_]:
        return (at_most(self.values, self.limit) if self.is_ceiling
                else at_least(self.values, self.limit))


def _number(value: float | None, name: str, low: float, high: float) -> float | None:
    if value is None:
        return None
    number = float(value)
    if not (math.isfinite(number) and low <= number <= high):
        raise InputError(f"must be a number in [{low:g}, {high:g}], got {value}", source=name)
    return number


def _target(
    outcomes: Outcomes,
    routed: Trace,
    *,
    max_cost: float | None,
    min_quality: float | None,
    min_relative_quality: float | None,
    max_share: float | None,
    premium: Sequence[str],
) -> _Target:
    given = {
        "max_cost": _number(max_cost, "max_cost", 0.0, math.inf),
        "min_quality": _number(min_quality, "min_quality", 0.0, 1.0),
        "min_relative_quality": _number(min_relative_quality, "min_relative_quality", 0.0,
                                        math.inf),
        "max_share": _number(max_share, "max_share", 0.0, 1.0),
    }
    chosen = {name: limit for name, limit in given.items() if limit is not None}
    if len(chosen) != 1:
        raise InputError("give exactly one of max_cost, min_quality, min_relative_quality "
                         f"and max_share, got {len(chosen)}", source="calibrate")
    (name, limit), = chosen.items()
    if (name == "max_share") != bool(premium):
        raise InputError("max_share needs the premium models it limits, and premium needs "
                         "max_share", source="premium")
    if name == "max_cost":
        return _Target(name, limit, routed.cost, True,
                       "no cost_bias keeps the mean cost at or below {limit} "
                       f"{outcomes.cost_unit}; the lowest reachable is {{closest}}")
    if name == "min_quality":
        return _Target(name, limit, routed.quality, False,
                       "no cost_bias reaches a mean quality of {limit}; the highest reachable "
                       "is {closest}")
    if name == "min_relative_quality":
        points = baselines.single_models(outcomes)
        best = baselines.best_model(points)
        return _Target(name, limit, routed.quality / points[best][1], False,
                       "no cost_bias reaches {limit} of the quality of the best model, "
                       f"{best} ({points[best][1]:.6g}); the highest reachable is {{closest}}")
    if isinstance(premium, str):
        raise InputError("must be a list of model ids, not one string", source="premium")
    known_ids(outcomes.model_ids, premium, "premium")
    columns = [outcomes.model_ids.index(m) for m in dict.fromkeys(premium)]
    return _Target(name, limit, routed.shares[:, columns].sum(axis=1), True,
                   "no cost_bias keeps the share of calls to " + ", ".join(premium)
                   + " at or below {limit}; the lowest reachable is {closest}")


def _choose(checkpoint: ext.SolvaneCheckpoint, outcomes: Outcomes, target: _Target,
            routed: Trace) -> int:
    """The feasible bias with the lowest cost, or for a budget (a cost or a share of premium
    calls) the highest quality within it."""
    feasible = np.flatnonzero(target.feasible() & np.isfinite(routed.quality))
    if feasible.size == 0:
        closest = int(np.nanargmin(target.values) if target.is_ceiling
                      else np.nanargmax(target.values))
        bias = _inside(checkpoint, outcomes, routed, closest)
        raise UnreachableTargetError(
            target.describe.format(limit=f"{target.limit:.6g}",
                                   closest=f"{target.values[closest]:.6g}")
            + f" (cost_bias {bias})",
            target=target.name, closest=float(target.values[closest]), cost_bias=bias,
        )
    cost, quality = routed.cost[feasible], routed.quality[feasible]
    budget = target.name in ("max_cost", "max_share")
    order = np.lexsort((-quality, cost)) if not budget else np.lexsort((cost, -quality))
    return int(feasible[order[0]])


def _stretch(routed: Trace, chosen: int) -> tuple[float, float]:
    """The biases around ``routed.biases[chosen]`` with the same decisions in every cluster:
    from the first of them to the next bias that decides otherwise (or the last bias)."""
    same = (routed.choices == routed.choices[chosen]).all(axis=1)
    first = chosen
    while first > 0 and same[first - 1]:
        first -= 1
    after = chosen + 1
    while after < len(same) and same[after]:
        after += 1
    end = routed.biases[after] if after < len(same) else routed.biases[-1]
    return float(routed.biases[first]), float(end)


def _short_decimal(low: float, high: float) -> float:
    """The decimal with the fewest digits in [low, high], the nearest to the middle of them."""
    middle = (low + high) / 2
    for digits in range(1, 12):
        step = 10.0**-digits
        candidate = round(round(middle / step) * step, digits)
        if low <= candidate <= high:
            return candidate
    return middle


def _inside(checkpoint: ext.SolvaneCheckpoint, outcomes: Outcomes, routed: Trace,
            chosen: int) -> float:
    """A bias well inside the chosen decision stretch, short enough to copy: the shortest
    decimal in the middle half of the stretch, whose float32 the engine routes as chosen.

    The stretch's own edges are where some cluster changes its model; a bias copied from an
    edge with a digit less falls on the other side of it.
    """
    low, high = _stretch(routed, chosen)
    if high <= low:
        return shortest(routed.biases[chosen])
    quarter = (high - low) / 4
    bias = shortest(np.float32(_short_decimal(low + quarter, high - quarter)))
    routes_as_chosen = (decisions(checkpoint, outcomes, [bias])[0]
                        == routed.choices[chosen]).all()
    return bias if routes_as_chosen else shortest(routed.biases[chosen])


def _bootstrap(columns: FloatArray, n_resamples: int, confidence: float,
               rng: np.random.Generator) -> list[tuple[float, float]]:
    """Percentile intervals of the column means (n, c) over prompts resampled as rows."""
    n = len(columns)
    means = np.empty((n_resamples, columns.shape[1]))
    step = max(1, _BOOTSTRAP_CHUNK // n)
    for start in range(0, n_resamples, step):
        count = min(step, n_resamples - start)
        means[start:start + count] = columns[rng.integers(0, n, size=(count, n))].mean(axis=1)
    tail = (1 - confidence) / 2 * 100
    low, high = np.percentile(means, [tail, 100 - tail], axis=0)
    return [(float(a), float(b)) for a, b in zip(low, high)]


def calibrate(
    checkpoint: ext.SolvaneCheckpoint,
    embeddings: npt.ArrayLike,
    scores: npt.ArrayLike,
    *,
    max_cost: float | None = None,
    min_quality: float | None = None,
    min_relative_quality: float | None = None,
    max_share: float | None = None,
    premium: Sequence[str] = (),
    token_counts: npt.ArrayLike | None = None,
    models: Sequence[str] | None = None,
    n_resamples: int = N_RESAMPLES,
    confidence: float = CONFIDENCE,
    random_state: int = 0,
    out_of_distribution: OutOfDistributionPolicy | None = None,
) -> Calibration:
    """The cost bias that meets exactly one target on held-out prompts.

    Targets: ``max_cost`` (mean cost per query at most this, in the curve's cost unit),
    ``min_quality`` (mean quality at least this), ``min_relative_quality`` (at least this
    share of the best single model's quality) or ``max_share`` (at most this share of calls
    to the models named in ``premium``). Among the biases that meet it, the one with the
    lowest cost is chosen; for a budget (``max_cost``, ``max_share``) the one with the highest
    quality. Remember that a larger bias favours cheaper models. The bias returned lies well
    inside the stretch of biases that make the chosen decisions (the shortest decimal in its
    middle half), so a copy of it with a digit less still routes as reported.

    The candidate biases are those of [`curve`][solvane.evaluate.curve] (every decision the
    engine makes from 0 to 1), evaluated on the prompts scored for every candidate; the
    interval is a bootstrap over those prompts (``n_resamples`` resamples, percentile
    interval at ``confidence``). A target no bias meets raises
    [`UnreachableTargetError`][solvane.evaluate.UnreachableTargetError], naming the closest
    value reached and its bias.

    ``out_of_distribution`` (distance statistics and an ``OutOfDistribution`` policy):
    calibrated as routing with that policy on, prompts beyond its threshold sent where it
    sends them at every bias.
    """
    if not (isinstance(n_resamples, int) and n_resamples >= 1):
        raise InputError(f"must be a positive integer, got {n_resamples}", source="n_resamples")
    if not 0 < confidence < 1:
        raise InputError(f"must be in (0, 1), got {confidence}", source="confidence")
    outcomes = prepare(checkpoint, embeddings, scores, models=models, token_counts=token_counts,
                       out_of_distribution=out_of_distribution)
    routed = trace(checkpoint, outcomes, default_biases(checkpoint, outcomes))
    target = _target(outcomes, routed, max_cost=max_cost, min_quality=min_quality,
                     min_relative_quality=min_relative_quality, max_share=max_share,
                     premium=premium)
    chosen = _choose(checkpoint, outcomes, target, routed)
    quality, cost = per_prompt(outcomes, routed.choices[chosen])
    cost_interval, quality_interval = _bootstrap(
        np.column_stack([cost, quality]), n_resamples, confidence,
        np.random.default_rng(random_state))
    return Calibration(
        cost_bias=_inside(checkpoint, outcomes, routed, chosen),
        expected_cost=float(routed.cost[chosen]),
        expected_quality=float(routed.quality[chosen]),
        interval={"cost": cost_interval, "quality": quality_interval},
        target=f"{target.name} {'<=' if target.is_ceiling else '>='} {target.limit:g}",
        shares={m: float(routed.shares[chosen, j]) for j, m in enumerate(outcomes.model_ids)},
        cost_unit=outcomes.cost_unit,
        n_prompts=outcomes.n_prompts,
        n_resamples=n_resamples,
        confidence=confidence,
    )
