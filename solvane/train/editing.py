"""Editing a trained checkpoint: add a model rated on a small labelled set, remove one, or
change its prices. Centers and the other models stay as they are.

Each edit takes a checkpoint or a [`SectionedCheckpoint`][solvane.sections.SectionedCheckpoint]
and returns the same kind: given sections, they are carried through the edit (the outcome
counts lose the removed model's row, or gain the added model's counts)."""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.checkpoints import Model, checkpoint_document, engine_for, from_document
from solvane.checks import unknown_model_message
from solvane.errors import InputError
from solvane.normalization import normalize
from solvane.sections import OUTCOME_COUNTS_KEY, SectionedCheckpoint, edited
from solvane.tables import check_training_arrays
from solvane.train.counting import counts_and_prior_strength, error_rates, overall_error_rates

# A bare checkpoint or one with its sections: each edit returns the kind it was given.
Editable = TypeVar("Editable", ext.SolvaneCheckpoint, SectionedCheckpoint)


def _bare(checkpoint: ext.SolvaneCheckpoint | SectionedCheckpoint) -> ext.SolvaneCheckpoint:
    return checkpoint.checkpoint if isinstance(checkpoint, SectionedCheckpoint) else checkpoint


def assign_clusters(
    checkpoint: ext.SolvaneCheckpoint, embeddings: npt.ArrayLike
) -> npt.NDArray[np.int64]:
    """The cluster the engine assigns to each embedding, after the checkpoint's normalisation."""
    points = normalize(embeddings, checkpoint.clustering.normalization, checkpoint.dtype)
    engine = engine_for(checkpoint)
    # The columns hold the cluster of every row without building a result object per row.
    if isinstance(engine, ext.Solvane64):
        columns = engine.route_batch_arrays(points.astype(np.float64, copy=False))
    else:
        columns = engine.route_batch_arrays(points.astype(np.float32, copy=False))
    return np.asarray(columns["cluster_id"], dtype=np.int64)


def add_model(
    checkpoint: Editable,
    model: Model,
    embeddings: npt.ArrayLike,
    scores: npt.ArrayLike,
    *,
    prior_strength: float | None = None,
    random_state: int = 0,
) -> Editable:
    """A copy of the checkpoint with one more model, rated on a small labelled set.

    The prompts (``embeddings`` (n, d), ``scores`` (n,), NaN where not evaluated) are assigned
    to the existing clusters by the engine; the new model's per-cluster error rates shrink
    toward its overall rate as in [`fit`][solvane.train.fit]. Centers and the other models
    stay as they are.

    Warns with [`PriceRangeWarning`][solvane.train.PriceRangeWarning] when the new model's
    price lies outside the checkpoint's price range (see
    [`price_range_change`][solvane.train.price_range_change]).
    """
    given = checkpoint
    plain = _bare(given)
    if any(m.model_id == model.model_id for m in plain.models):
        raise InputError(f"model {model.model_id!r} is already in the checkpoint",
                         source="model", column="model_id")
    column = np.asarray(scores, dtype=np.float64)
    if column.ndim != 1:
        raise InputError(f"must be a 1-D array (one score per prompt), got shape {column.shape}",
                         source="scores")
    matrix, table = check_training_arrays(embeddings, column[:, None], [model.model_id])
    if matrix.shape[1] != plain.feature_dim:
        raise InputError(
            f"embeddings have {matrix.shape[1]} dimensions, the checkpoint "
            f"{plain.feature_dim}",
            source="embeddings",
        )
    labels = assign_clusters(plain, matrix)
    counts, strength = counts_and_prior_strength(labels, table, plain.n_clusters,
                                                 prior_strength=prior_strength,
                                                 random_state=random_state)
    rates = error_rates(counts, strength)
    document = checkpoint_document(plain)
    document["models"].append({
        "model_id": model.model_id,
        "cost_per_1m_input_tokens": float(model.input_price),
        "cost_per_1m_output_tokens": float(model.output_price),
        "error_rates": [float(r) for r in rates[0].astype(np.float32)],
    })
    grown = from_document(document)
    _warn_on_price_range(plain, grown)
    if not isinstance(given, SectionedCheckpoint):
        return grown
    sections = edited(given, added_models=1)
    if OUTCOME_COUNTS_KEY in sections:
        doc = sections[OUTCOME_COUNTS_KEY]
        doc["counts"][-1] = counts.counts[0].tolist()
        doc["score_sums"][-1] = counts.score_sums[0].tolist()
        doc["prior_strengths"][-1] = float(strength)
        doc["prior_error_rates"][-1] = float(overall_error_rates(counts)[0])
    # The plain kind returned above; mypy checks each kind of Editable apart and cannot tell.
    return SectionedCheckpoint(grown, sections)  # type: ignore[return-value]


class PriceRangeWarning(UserWarning):
    """A model's prices moved the checkpoint's price range: every model's normalised price
    changes with it, so a cost_bias chosen before now means something else."""


# The biases at which an edit reports how many cluster decisions it changes.
REPORTED_BIASES = (0.0, 0.5, 1.0)


def price_range_change(
    before: ext.SolvaneCheckpoint, after: ext.SolvaneCheckpoint
) -> str | None:
    """One line saying how an edit moved the price range and the decisions, or None when the
    range (the cheapest and dearest blended price per 1M tokens) stayed as it was."""
    from solvane.evaluate.breakpoints import cluster_winners

    def price_range(checkpoint: ext.SolvaneCheckpoint) -> tuple[float, float]:
        prices = np.array([m.cost_per_1m_tokens() for m in checkpoint.models], dtype=np.float32)
        return float(prices.min()), float(prices.max())

    old, new = price_range(before), price_range(after)
    if old == new:
        return None
    changed = [
        sum(a != b for a, b in zip(cluster_winners(before, bias), cluster_winners(after, bias)))
        for bias in REPORTED_BIASES
    ]
    counts = ", ".join(f"{n} at {bias:g}" for n, bias in zip(changed, REPORTED_BIASES))
    return (f"the price range moves from {old[0]:.6g}-{old[1]:.6g} to {new[0]:.6g}-"
            f"{new[1]:.6g} USD per 1M tokens, so every normalised price changes; cluster "
            f"decisions that change (of {before.n_clusters}): {counts} cost_bias; recalibrate "
            "any cost_bias chosen before")


def _warn_on_price_range(before: ext.SolvaneCheckpoint, after: ext.SolvaneCheckpoint) -> None:
    message = price_range_change(before, after)
    if message is not None:
        warnings.warn(message, PriceRangeWarning, stacklevel=3)


def _edit_model(
    checkpoint: ext.SolvaneCheckpoint, model_id: str,
    edit: Callable[[list[dict[str, Any]], int], None],
) -> ext.SolvaneCheckpoint:
    document = checkpoint_document(checkpoint)
    edit(document["models"], _model_index(checkpoint, model_id))
    return from_document(document)


def _model_index(checkpoint: ext.SolvaneCheckpoint, model_id: str) -> int:
    ids = [m.model_id for m in checkpoint.models]
    if model_id not in ids:
        raise InputError(unknown_model_message(model_id, ids), source="model_id")
    return ids.index(model_id)


def remove_model(checkpoint: Editable, model_id: str) -> Editable:
    """A copy of the checkpoint without the model; the last model cannot be removed.

    Warns with [`PriceRangeWarning`][solvane.train.PriceRangeWarning] when the model was the
    cheapest or the dearest.
    """
    given = checkpoint
    plain = _bare(given)
    if len(plain.models) == 1 and plain.models[0].model_id == model_id:
        raise InputError("cannot remove the only model of a checkpoint", source="model_id")

    def edit(models: list[dict[str, Any]], i: int) -> None:
        del models[i]

    removed = _model_index(plain, model_id)
    smaller = _edit_model(plain, model_id, edit)
    _warn_on_price_range(plain, smaller)
    if not isinstance(given, SectionedCheckpoint):
        return smaller
    kept = [j for j in range(len(plain.models)) if j != removed]
    sections = edited(given, kept_models=kept)
    return SectionedCheckpoint(smaller, sections)  # type: ignore[return-value]


def set_prices(
    checkpoint: Editable, model_id: str, input_price: float, output_price: float
) -> Editable:
    """A copy of the checkpoint with the model's prices (USD per 1M tokens) replaced.

    Warns with [`PriceRangeWarning`][solvane.train.PriceRangeWarning] when the new prices move
    the checkpoint's price range.
    """
    given = checkpoint
    plain = _bare(given)
    try:
        priced = Model(model_id, input_price, output_price)
    except ValueError as error:
        raise InputError(str(error), source="prices") from error

    def edit(models: list[dict[str, Any]], i: int) -> None:
        models[i]["cost_per_1m_input_tokens"] = float(priced.input_price)
        models[i]["cost_per_1m_output_tokens"] = float(priced.output_price)

    repriced = _edit_model(plain, model_id, edit)
    _warn_on_price_range(plain, repriced)
    if not isinstance(given, SectionedCheckpoint):
        return repriced
    return SectionedCheckpoint(repriced, edited(given))  # type: ignore[return-value]
