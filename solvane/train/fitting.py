"""Training a checkpoint from prompt embeddings and model scores: choose the number of
clusters, cluster, then count and shrink each model's error rates per cluster."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.checkpoints import DTYPES, Model, build_checkpoint
from solvane.checks import check_at_least
from solvane.errors import InputError
from solvane.progress import progress
from solvane.tables import check_training_arrays
from solvane.train.cluster_count import ClusterCountChoice, score_n_clusters
from solvane.train.clustering import cluster, silhouette, training_points
from solvane.sections import OUTCOME_COUNTS_KEY, TRAINING_REPORT_KEY
from solvane.train.checkpoint_counts import trained_counts
from solvane.train.counting import OutcomeCounts, counts_and_prior_strength, error_rates
from solvane.train.distance_stats import held_out_distance_stats

if TYPE_CHECKING:
    from solvane.ood import DistanceStats


# The key under which a trained checkpoint's file records its report; readers ignore it.
REPORT_KEY = TRAINING_REPORT_KEY


@dataclasses.dataclass(frozen=True)
class TrainingReport:
    """What training chose: the cluster count among candidates (None for a single count) and
    the prior strength (``prior_strength_chosen``: on held-out outcomes, not given).

    ``distance_stats``: the held-out prompts' distances to their nearest center (None when
    too few prompts were left to hold any out), which the checkpoint file keeps as its own
    section beside this report."""

    cluster_count: ClusterCountChoice | None
    prior_strength: float
    prior_strength_chosen: bool
    # The outcome counts the rates were shrunk from, for the checkpoint's counts section.
    counts: OutcomeCounts | None = dataclasses.field(default=None, repr=False, compare=False)
    distance_stats: DistanceStats | None = dataclasses.field(default=None, repr=False,
                                                             compare=False)

    def sections(self) -> dict[str, Any]:
        """The checkpoint file's sections this report gives: itself and, when known, the
        outcome counts and the held-out distance statistics (see
        [`solvane.sections`][solvane.sections])."""
        from solvane.sections import DISTANCE_STATS_KEY

        sections: dict[str, Any] = {REPORT_KEY: self.to_dict()}
        if self.counts is not None:
            sections[OUTCOME_COUNTS_KEY] = trained_counts(self.counts,
                                                          self.prior_strength).to_section()
        if self.distance_stats is not None:
            sections[DISTANCE_STATS_KEY] = self.distance_stats.to_document()
        return sections

    def to_dict(self) -> dict[str, Any]:
        return {
            "cluster_count": None if self.cluster_count is None else self.cluster_count.to_dict(),
            "prior_strength": self.prior_strength,
            "prior_strength_chosen": self.prior_strength_chosen,
        }


def fit(
    embeddings: npt.ArrayLike,
    scores: npt.ArrayLike,
    models: Sequence[Model],
    *,
    n_clusters: int | Sequence[int],
    random_state: int = 0,
    normalization: str = "l2",
    embedding_model: str = "",
    dtype: str = "float32",
    prior_strength: float | None = None,
    algorithm: str = "auto",
    n_init: int | None = None,
    max_iter: int = 300,
    cost_bias_min: float = 0.0,
    cost_bias_max: float = 1.0,
    selection: str = "log_likelihood_max",
    n_threads: int | None = None,
    show_progress: bool = False,
    report: Callable[[TrainingReport], None] | None = None,
) -> ext.SolvaneCheckpoint:
    """Trains a checkpoint from prompt embeddings (n, d) and model scores (n, m).

    ``scores[i, j]`` in [0, 1] is how well ``models[j]`` answered prompt i (1 = right or best),
    NaN where it was not evaluated. ``n_clusters`` may be a list of candidates: each is trained
    on the same 80% of the prompts, and the one with the best log-likelihood of the other 20%
    of outcomes is kept; with ``selection="log_likelihood"``, the fewest within one standard
    error of that best; with ``selection="auc"``, the fewest with the largest area under the
    held-out cost-quality curve (see [`score_n_clusters`][solvane.train.score_n_clusters]). ``prior_strength``
    (pseudo-outcomes of the shrinkage toward each model's overall error rate) is chosen by
    cross-validated held-out log-likelihood when None. ``n_threads`` caps the threads of
    k-means and the linear algebra (default: one per CPU). ``report``, when given, is called
    with what training chose: each candidate's held-out score and the prior strength (the
    checkpoint itself has no field for them).

    Raises InputError for unusable input, naming the argument, row and model.
    """
    from threadpoolctl import threadpool_limits

    check_at_least(1, ("n_threads", n_threads))
    if not isinstance(random_state, (int, np.integer)) or random_state < 0:
        raise InputError(f"must be an integer >= 0, got {random_state!r}", source="random_state")
    with threadpool_limits(n_threads):
        checkpoint, choices = _fit(
            embeddings, scores, models, n_clusters=n_clusters, random_state=random_state,
            normalization=normalization, embedding_model=embedding_model, dtype=dtype,
            prior_strength=prior_strength, algorithm=algorithm, n_init=n_init,
            max_iter=max_iter, cost_bias_min=cost_bias_min, cost_bias_max=cost_bias_max,
            selection=selection, show_progress=show_progress)
    if report is not None:
        report(choices)
    return checkpoint


def _fit(
    embeddings: npt.ArrayLike, scores: npt.ArrayLike, models: Sequence[Model], *,
    n_clusters: int | Sequence[int], random_state: int, normalization: str,
    embedding_model: str, dtype: str, prior_strength: float | None, algorithm: str,
    n_init: int | None, max_iter: int, cost_bias_min: float, cost_bias_max: float,
    selection: str, show_progress: bool,
) -> tuple[ext.SolvaneCheckpoint, TrainingReport]:
    if dtype not in DTYPES:
        raise ValueError(f"dtype must be one of {DTYPES}, got {dtype!r}")
    model_ids = [model.model_id for model in models]
    candidates = [n_clusters] if isinstance(n_clusters, int) else list(n_clusters)
    if not candidates or any(not isinstance(k, (int, np.integer)) or k < 1 for k in candidates):
        raise InputError(f"must be positive integers, got {n_clusters!r}", source="n_clusters")
    matrix, table = check_training_arrays(embeddings, scores, model_ids,
                                          min_prompts=max(candidates))
    # Clustering runs in the precision of the checkpoint's centers.
    points = training_points(matrix, normalization, dtype)

    chosen = int(candidates[0])
    choice = None
    if len(candidates) > 1:
        choice = score_n_clusters(points, table, candidates, random_state=random_state,
                                  algorithm=algorithm, normalization=normalization,
                                  selection=selection, models=models, dtype=dtype,
                                  show_progress=show_progress)
        chosen = choice.chosen
    clustering = cluster(points, chosen, random_state=random_state, algorithm=algorithm,
                         n_init=n_init, max_iter=max_iter, normalization=normalization,
                         show_progress=show_progress)
    # Each step can take seconds on a large log: counting and shrinkage, then the silhouette.
    summaries: dict[str, Any] = {}
    steps: list[tuple[str, Callable[[], Any]]] = [
        ("rates", lambda: counts_and_prior_strength(clustering.labels, table, chosen,
                                                    prior_strength=prior_strength,
                                                    random_state=random_state)),
        ("silhouette", lambda: silhouette(points, clustering.labels, random_state)),
    ]
    for name, compute in progress(steps, "aggregating", enabled=show_progress):
        summaries[name] = compute()
    metrics: dict[str, Any] = {
        "n_samples": len(points),
        "cluster_sizes": np.bincount(clustering.labels, minlength=chosen).tolist(),
        "inertia": clustering.inertia,
    }
    if summaries["silhouette"] is not None:
        metrics["silhouette_score"] = summaries["silhouette"]
    counts, strength = summaries["rates"]
    checkpoint = build_checkpoint(
        clustering.centers, error_rates(counts, strength), models, clustering=clustering.info,
        embedding_model=embedding_model, dtype=dtype, cost_bias_min=cost_bias_min,
        cost_bias_max=cost_bias_max, metrics=metrics,
    )
    stats = held_out_distance_stats(points, checkpoint, random_state=random_state,
                                    algorithm=algorithm, n_init=n_init, max_iter=max_iter,
                                    normalization=normalization)
    return checkpoint, TrainingReport(choice, strength, prior_strength is None, counts=counts,
                                      distance_stats=stats)
