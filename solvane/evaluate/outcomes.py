"""Held-out prompts made ready to score routing decisions, and the engine's decisions on them.

The engine's choice for a prompt depends only on the prompt's cluster, the cost bias and the
model filter. So each prompt is routed once to find its cluster, and at every bias the engine
routes one member of each occupied cluster with ``route_batch``: the answers are the engine's
own, as production would give them for every prompt, at a cost that grows with the clusters
rather than with the prompts.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.checkpoints import engine_for
from solvane.checks import check_model_ids, finite_cost_bias
from solvane.errors import InputError
from solvane.normalization import normalize
from solvane.tables import as_float_matrix

if TYPE_CHECKING:
    from solvane.ood import DistanceStats, OutOfDistribution

TOKENS_PER_PRICE_UNIT = 1_000_000
COST_PER_QUERY = "USD per query"
COST_PER_1M_TOKENS = "USD per 1M tokens"

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
# Held-out distance statistics and the policy applied beyond their threshold.
OutOfDistributionPolicy = tuple["DistanceStats", "OutOfDistribution"]


@dataclasses.dataclass(frozen=True)
class Outcomes:
    """Prompts, their clusters and, per candidate model, the score and the cost of a call.

    Row i of ``scores`` and ``costs`` is prompt i of the evaluated set; column j is
    ``model_ids[j]``, at position ``candidates[j]`` in the checkpoint. ``scores`` holds NaN
    where a model was not evaluated (only when incomplete prompts were kept). ``slot[i]``
    indexes ``clusters`` (the occupied clusters) and ``representatives`` (one routing point in
    each of them).
    """

    model_ids: tuple[str, ...]
    candidates: IntArray
    clusters: IntArray
    slot: IntArray
    representatives: npt.NDArray[Any]  # float32 or float64, as the checkpoint
    scores: FloatArray
    costs: FloatArray
    cost_unit: str
    excluded_prompts: int
    routes_filtered: bool
    # Per slot: the candidate column an out-of-distribution policy sends its prompts to at
    # every bias, or -1 where the engine decides.
    fixed: IntArray | None = None

    @property
    def n_prompts(self) -> int:
        return len(self.slot)


def _candidate_positions(checkpoint: ext.SolvaneCheckpoint, models: Sequence[str] | None) -> IntArray:
    ids = [m.model_id for m in checkpoint.models]
    if models is None:
        return np.arange(len(ids), dtype=np.int64)
    if isinstance(models, str):
        raise InputError("must be a list of model ids, not one string", source="models")
    known_ids(ids, models, "models")
    if not models:
        raise InputError("names no model; pass None for all models", source="models")
    wanted = set(models)
    return np.array([j for j, i in enumerate(ids) if i in wanted], dtype=np.int64)


def known_ids(ids: Sequence[str], requested: Sequence[str], source: str) -> None:
    """Refuses an id of ``requested`` that is not in ``ids``, naming the closest ones."""
    try:
        check_model_ids(ids, requested)
    except ValueError as error:
        raise InputError(str(error), source=source) from error


def bias_values(biases: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Cost biases as the float32 values the engine routes with, each a finite number.

    NaN would route every prompt to the checkpoint's first model and infinity to the dearest;
    a value beyond float32's range becomes infinity on the way to the engine.
    """
    raw = np.asarray(biases, dtype=np.float64).reshape(-1)
    if raw.size == 0:
        raise InputError("must be one or more finite numbers", source="cost_biases")
    with np.errstate(over="ignore"):
        values = raw.astype(np.float32)
    for value in values[~np.isfinite(values)][:1]:
        try:
            finite_cost_bias(float(value))
        except ValueError as error:
            raise InputError(str(error)) from error
    return values


def _routing_points(
    checkpoint: ext.SolvaneCheckpoint, embeddings: npt.ArrayLike
) -> npt.NDArray[Any]:
    points = as_float_matrix(embeddings)  # float32 stays float32: half the memory
    if points.ndim != 2 or points.shape[0] == 0 or points.shape[1] != checkpoint.feature_dim:
        raise InputError(
            f"must be a 2-D array (n >= 1, {checkpoint.feature_dim}) to match the checkpoint, "
            f"got shape {points.shape}", source="embeddings",
        )
    bad = np.flatnonzero(~np.isfinite(points).all(axis=1))
    if bad.size:
        raise InputError("embedding holds NaN or infinite values", source="embeddings",
                         row=int(bad[0]))
    # As production routing prepares them: normalised in the checkpoint's precision.
    return normalize(points, checkpoint.clustering.normalization, checkpoint.dtype)


def _score_table(scores: npt.ArrayLike, n: int, model_ids: Sequence[str]) -> FloatArray:
    table = np.asarray(scores, dtype=np.float64)
    if table.shape != (n, len(model_ids)):
        raise InputError(
            f"must have shape ({n}, {len(model_ids)}) (prompts, checkpoint models), "
            f"got {table.shape}", source="scores",
        )
    bad = ~np.isnan(table) & ~((table >= 0.0) & (table <= 1.0))
    if bad.any():
        row, column = (int(i) for i in np.argwhere(bad)[0])
        raise InputError(f"score must be in [0, 1] or NaN, got {table[row, column]}",
                         source="scores", row=row, column=model_ids[column])
    return table


def shortest(value: float | np.float32) -> float:
    """A float32 value as the shortest decimal that reads back as it: 0.2, not 0.2000000029.

    Checkpoint prices and cost biases are float32; this is the number a person wrote, and
    passed to the engine it rounds to the same float32.
    """
    return float(str(np.float32(value)))


def _prices(values: Sequence[float]) -> FloatArray:
    return np.array([shortest(v) for v in values])


def _cost_table(
    checkpoint: ext.SolvaneCheckpoint, token_counts: npt.ArrayLike | None, n: int
) -> tuple[FloatArray, str]:
    """Cost of a call per prompt and checkpoint model: the actual price with token counts,
    else the blended price per 1M tokens the engine ranks by."""
    models = checkpoint.models
    if token_counts is None:
        blended = _prices([m.cost_per_1m_tokens() for m in models])
        return np.broadcast_to(blended, (n, len(models))).copy(), COST_PER_1M_TOKENS
    tokens = np.asarray(token_counts, dtype=np.float64)
    if tokens.shape == (n, 2):
        tokens = np.broadcast_to(tokens[:, None, :], (n, len(models), 2))
    if tokens.shape != (n, len(models), 2):
        raise InputError(
            f"must have shape ({n}, 2) (input and output tokens per prompt) or "
            f"({n}, {len(models)}, 2) (per prompt and model), got {tokens.shape}",
            source="token_counts",
        )
    bad = ~(np.isfinite(tokens) & (tokens >= 0)).reshape(n, -1).all(axis=1)
    if bad.any():
        raise InputError("token counts must be finite and >= 0", source="token_counts",
                         row=int(np.flatnonzero(bad)[0]))
    input_price = _prices([m.cost_per_1m_input_tokens for m in models])
    output_price = _prices([m.cost_per_1m_output_tokens for m in models])
    costs = (tokens[..., 0] * input_price + tokens[..., 1] * output_price)
    return costs / TOKENS_PER_PRICE_UNIT, COST_PER_QUERY


def prepare(
    checkpoint: ext.SolvaneCheckpoint,
    embeddings: npt.ArrayLike,
    scores: npt.ArrayLike,
    *,
    models: Sequence[str] | None = None,
    token_counts: npt.ArrayLike | None = None,
    complete_prompts_only: bool = True,
    out_of_distribution: OutOfDistributionPolicy | None = None,
) -> Outcomes:
    """Checks the inputs and routes every prompt once to find its cluster.

    ``scores`` has one column per checkpoint model, in checkpoint order. With
    ``complete_prompts_only`` the prompts lacking a score of some candidate are set aside and
    counted; otherwise they are kept and each mean skips the calls it cannot score.
    ``out_of_distribution`` (statistics and policy): prompts beyond its threshold go where
    the policy sends them, as ``Router`` would route them.
    """
    all_ids = [m.model_id for m in checkpoint.models]
    candidates = _candidate_positions(checkpoint, models)
    points = _routing_points(checkpoint, embeddings)
    n = points.shape[0]
    table = _score_table(scores, n, all_ids)[:, candidates]
    costs, unit = _cost_table(checkpoint, token_counts, n)
    evaluated = ~np.isnan(table)
    keep = evaluated.all(axis=1) if complete_prompts_only else evaluated.any(axis=1)
    if not keep.any():
        raise InputError(
            "no prompt has a score for every candidate model" if complete_prompts_only
            else "no prompt has a score for any candidate model", source="scores",
        )
    kept = points[keep]
    routed = engine_for(checkpoint).route_batch_arrays(kept)
    clusters = np.asarray(routed["cluster_id"], dtype=np.int64)
    model_ids = tuple(all_ids[j] for j in candidates)
    fixed = None
    if out_of_distribution is None:
        occupied, first, slot = np.unique(clusters, return_index=True, return_inverse=True)
    else:
        from solvane.evaluate.shifted import policy_slots

        first, slot, fixed = policy_slots(
            checkpoint, out_of_distribution, clusters,
            np.asarray(routed["cluster_distance"], dtype=np.float64), model_ids,
            list(model_ids) if models is not None else [])
        occupied = clusters[first]
    return Outcomes(
        model_ids=model_ids,
        candidates=candidates,
        clusters=occupied.astype(np.int64),
        slot=slot.astype(np.int64),
        representatives=np.ascontiguousarray(kept[first]),
        scores=table[keep],
        costs=costs[keep][:, candidates],
        cost_unit=unit,
        excluded_prompts=int(n - keep.sum()),
        routes_filtered=models is not None,
        fixed=fixed,
    )


def decisions(
    checkpoint: ext.SolvaneCheckpoint, outcomes: Outcomes, biases: npt.ArrayLike
) -> IntArray:
    """(biases, occupied clusters): the candidate column the engine selects in each cluster."""
    engine = engine_for(checkpoint)
    column = {model_id: j for j, model_id in enumerate(outcomes.model_ids)}
    filter_ids = list(outcomes.model_ids) if outcomes.routes_filtered else []
    rows = [
        [column[r.selected_model]
         for r in engine.route_batch(outcomes.representatives, float(bias), filter_ids)]
        for bias in np.asarray(biases, dtype=np.float32)
    ]
    choices = np.array(rows, dtype=np.int64).reshape(-1, len(outcomes.representatives))
    if outcomes.fixed is not None:
        choices = np.where(outcomes.fixed >= 0, outcomes.fixed, choices)
    return choices


def per_prompt(outcomes: Outcomes, choice: IntArray) -> tuple[FloatArray, FloatArray]:
    """Score and cost of each prompt's call when cluster slot s sends its prompts to choice[s]."""
    model = choice[outcomes.slot]
    rows = np.arange(outcomes.n_prompts)
    return outcomes.scores[rows, model], outcomes.costs[rows, model]
