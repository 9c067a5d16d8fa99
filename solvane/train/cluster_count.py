"""Choosing the number of clusters: every candidate trained on the same share of the prompts
and judged on the rest."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from solvane.checkpoints import Model, build_checkpoint
from solvane.errors import InputError
from solvane.progress import progress
from solvane.tables import FloatArray
from solvane.train.clustering import Clustering, cluster
from solvane.train.counting import outcome_log_likelihoods, shrunk_error_rates

HELD_OUT_SHARE = 0.2
SELECTIONS = ("log_likelihood", "auc")


def choose_n_clusters(
    points: FloatArray, scores: npt.NDArray[np.float64], candidates: Sequence[int],
    *, random_state: int = 0, algorithm: str = "auto", normalization: str = "l2",
    selection: str = "log_likelihood", models: Sequence[Model] = (), dtype: str = "float32",
    show_progress: bool = False,
) -> int:
    """The candidate whose clusters do best on held-out prompts.

    Each candidate is trained on the same 80% of the prompts and judged on the other 20%.
    ``selection`` "log_likelihood": by the log-likelihood of the held-out outcomes; the fewest
    clusters within one standard error (of the paired per-outcome difference) of the best are
    kept, since more clusters than the data supports differ from the best only by noise.
    "auc": by the area under the held-out cost-quality curve of the routing itself (see
    :func:`solvane.evaluate.curve`; needs ``models`` for the prices and held-out prompts with
    every model's score); the fewest clusters among those with the highest area.
    """
    if selection not in SELECTIONS:
        raise ValueError(f"selection must be one of {SELECTIONS}, got {selection!r}")
    order = np.random.default_rng(random_state).permutation(len(points))
    held = order[: max(1, int(round(HELD_OUT_SHARE * len(points))))]
    kept = order[len(held):]
    if max(candidates) > len(kept):
        raise InputError(
            f"choosing among candidates needs at least as many training prompts as clusters: "
            f"{max(candidates)} clusters, {len(kept)} of {len(points)} prompts for training",
            source="n_clusters",
        )
    areas: list[float] = []
    likelihoods: list[npt.NDArray[np.float64]] = []
    for k in progress(candidates, "choosing n_clusters", enabled=show_progress):
        clustering = cluster(points[kept], int(k), random_state=random_state,
                             algorithm=algorithm, normalization=normalization,
                             show_progress=show_progress)
        rates, _ = shrunk_error_rates(clustering.labels, scores[kept], int(k),
                                      random_state=random_state)
        if selection == "auc":
            areas.append(_held_out_auc(clustering, rates, models, dtype, points[held],
                                       scores[held]))
        else:
            likelihoods.append(
                outcome_log_likelihoods(rates, clustering.predict(points[held]), scores[held]))
    if selection == "auc":
        return min(int(k) for k, area in zip(candidates, areas) if area == max(areas))
    best = max(likelihoods, key=lambda values: float(values.mean()))
    close = [
        int(k) for k, values in zip(candidates, likelihoods)
        if (best - values).mean() <= (best - values).std() / np.sqrt(len(values))
    ]
    return min(close)  # never empty: the best is within one standard error of itself


def _held_out_auc(
    clustering: Clustering, rates: npt.NDArray[np.float64], models: Sequence[Model], dtype: str,
    points: FloatArray, scores: npt.NDArray[np.float64],
) -> float:
    from solvane import evaluate

    candidate = build_checkpoint(clustering.centers, rates, models, clustering=clustering.info,
                                 dtype=dtype)
    area = evaluate.curve(candidate, points, scores).metrics["auc"]
    if area is None:
        raise InputError(
            "the held-out prompts give no cost-quality area (the best model is also the "
            "cheapest, or routing has nothing to gain); choose by log_likelihood",
            source="selection",
        )
    return float(area)
