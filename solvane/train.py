"""Training checkpoints: cluster the prompt embeddings, then estimate each model's error rate
per cluster from its outcomes, shrunk toward the model's overall error rate.

The outcome side works on counts alone: :func:`count_outcomes` turns cluster labels and scores
into per-cluster, per-model outcome counts and score sums, counts from separate shards add up
with ``+``, and :func:`error_rates`, :func:`log_likelihood` and :func:`choose_prior_strength`
need nothing else. A distributed run can therefore count on every worker and combine.

Shrinkage: a model's error rate in a cluster is the mean of a Beta posterior whose prior has
the model's overall error rate as its mean and ``prior_strength`` pseudo-outcomes as its
weight, so a cluster with a handful of outcomes does not get a rate of 0 or 1 and a cluster
with none gets the overall rate. The strength is chosen by cross-validated log-likelihood of
held-out outcomes unless given.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.checkpoints import (
    DTYPES,
    ClusteringInfo,
    Model,
    build_checkpoint,
    checkpoint_document,
    engine_for,
    from_document,
)
from solvane.errors import InputError
from solvane.normalization import normalize
from solvane.progress import progress
from solvane.tables import FloatArray, as_float_matrix, check_training_arrays

# Candidate prior strengths, in pseudo-outcomes: from almost raw rates to almost overall rates.
PRIOR_STRENGTHS = tuple(float(s) for s in np.geomspace(0.01, 10_000.0, 49))
CV_FOLDS = 5
# The silhouette is computed on at most this many prompts (a fixed random sample beyond it):
# its cost grows with the square of the sample.
SILHOUETTE_SAMPLE = 10_000
# Above this many prompts, mini-batch k-means: full Lloyd passes over every prompt and center
# at every iteration and restart cost minutes on large logs.
LLOYD_MAX_PROMPTS = 20_000
MINIBATCH_SIZE = 4096
MINIBATCH_SEED_SAMPLE = 3 * MINIBATCH_SIZE
HELD_OUT_SHARE = 0.2
SELECTIONS = ("log_likelihood", "auc")
# Floor for probabilities in the log-likelihood, so raw rates of exactly 0 or 1 give a large
# finite penalty rather than minus infinity.
PROBABILITY_FLOOR = 1e-9


@dataclasses.dataclass(frozen=True)
class OutcomeCounts:
    """Outcomes per model and cluster: ``counts[j, c]`` outcomes with scores summing to
    ``score_sums[j, c]`` (1 = right), both (m, k) float64. Counts of disjoint prompt sets add."""

    counts: npt.NDArray[np.float64]
    score_sums: npt.NDArray[np.float64]

    @property
    def errors(self) -> npt.NDArray[np.float64]:
        """The summed errors (1 - score) per model and cluster."""
        return self.counts - self.score_sums

    def __add__(self, other: OutcomeCounts) -> OutcomeCounts:
        return OutcomeCounts(self.counts + other.counts, self.score_sums + other.score_sums)

    def __sub__(self, other: OutcomeCounts) -> OutcomeCounts:
        return OutcomeCounts(self.counts - other.counts, self.score_sums - other.score_sums)


def count_outcomes(
    labels: npt.ArrayLike, scores: npt.ArrayLike, n_clusters: int
) -> OutcomeCounts:
    """Counts the outcomes of prompts with cluster ``labels`` (n,) and ``scores`` (n, m).

    NaN scores (pairs not evaluated) are not counted.
    """
    cluster = np.asarray(labels, dtype=np.int64)
    table = np.asarray(scores, dtype=np.float64)
    if table.ndim == 1:
        table = table[:, None]
    if cluster.size and not (0 <= cluster.min() and cluster.max() < n_clusters):
        raise ValueError(f"labels must lie in [0, {n_clusters}), got {cluster.min()} to "
                         f"{cluster.max()}")
    if len(cluster) != len(table):
        raise ValueError(f"{len(cluster)} labels for {len(table)} rows of scores")
    evaluated = ~np.isnan(table)
    values = np.where(evaluated, table, 0.0)
    counts = np.stack([np.bincount(cluster, evaluated[:, j], n_clusters)
                       for j in range(table.shape[1])])
    sums = np.stack([np.bincount(cluster, values[:, j], n_clusters)
                     for j in range(table.shape[1])])
    return OutcomeCounts(counts.astype(np.float64), sums.astype(np.float64))


def merge_counts(parts: Iterable[OutcomeCounts]) -> OutcomeCounts:
    """The counts of all parts together (for example, one part per shard of the prompts)."""
    total: OutcomeCounts | None = None
    for part in parts:
        total = part if total is None else total + part
    if total is None:
        raise ValueError("merge_counts needs at least one part")
    return total


def overall_error_rates(counts: OutcomeCounts) -> npt.NDArray[np.float64]:
    """Each model's error rate over all clusters, (m,), with half a pseudo-outcome each way so
    a model that was always right (or always wrong) still gets a rate strictly inside (0, 1)."""
    rates: npt.NDArray[np.float64] = (counts.errors.sum(axis=1) + 0.5) / (
        counts.counts.sum(axis=1) + 1.0
    )
    return rates


def error_rates(counts: OutcomeCounts, prior_strength: float) -> npt.NDArray[np.float64]:
    """Per-cluster error rates (m, k): the posterior mean under a Beta prior with the model's
    overall error rate as mean and ``prior_strength`` pseudo-outcomes as weight.

    Strength 0 gives the raw rates, except in clusters without outcomes, which always get the
    model's overall rate.
    """
    if not np.isfinite(prior_strength) or prior_strength < 0:
        raise ValueError(f"prior_strength must be finite and >= 0, got {prior_strength}")
    overall = overall_error_rates(counts)[:, None]
    denominator = counts.counts + prior_strength
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = (counts.errors + prior_strength * overall) / denominator
    return np.where(denominator > 0, rates, np.broadcast_to(overall, rates.shape))


def log_likelihood(rates: npt.ArrayLike, counts: OutcomeCounts) -> float:
    """Log-likelihood of the counted outcomes under per-cluster error rates (m, k).

    A score s counts as s successes and 1 - s failures (Bernoulli for 0/1 scores).
    """
    r = np.clip(np.asarray(rates, dtype=np.float64), PROBABILITY_FLOOR, 1 - PROBABILITY_FLOOR)
    return float((counts.score_sums * np.log1p(-r) + counts.errors * np.log(r)).sum())


def choose_prior_strength(
    folds: Sequence[OutcomeCounts], candidates: Sequence[float] = PRIOR_STRENGTHS
) -> float:
    """The candidate strength with the best log-likelihood of each fold's outcomes under rates
    estimated from the other folds. ``folds`` are the counts of disjoint sets of prompts."""
    if len(folds) < 2:
        raise ValueError("choose_prior_strength needs at least two folds")
    total = merge_counts(folds)
    scores = [
        sum(log_likelihood(error_rates(total - fold, strength), fold) for fold in folds)
        for strength in candidates
    ]
    return float(candidates[int(np.argmax(scores))])


def fold_counts(
    labels: npt.ArrayLike, scores: npt.ArrayLike, n_clusters: int, *, random_state: int = 0,
    n_folds: int = CV_FOLDS,
) -> list[OutcomeCounts]:
    """Outcome counts of ``n_folds`` random disjoint sets of prompts (fewer when there are fewer
    prompts), every prompt in exactly one."""
    cluster = np.asarray(labels)
    table = np.asarray(scores, dtype=np.float64)
    n_folds = min(n_folds, len(cluster))
    fold = np.random.default_rng(random_state).permutation(len(cluster)) % n_folds
    return [count_outcomes(cluster[fold == f], table[fold == f], n_clusters)
            for f in range(n_folds)]


def shrunk_error_rates(
    labels: npt.ArrayLike, scores: npt.ArrayLike, n_clusters: int, *,
    prior_strength: float | None = None, random_state: int = 0,
) -> tuple[npt.NDArray[np.float64], float]:
    """Error rates (m, k) from labelled outcomes and the prior strength used (chosen by
    cross-validated held-out log-likelihood when None)."""
    if prior_strength is not None and not (np.isfinite(prior_strength) and prior_strength >= 0):
        raise InputError(f"must be finite and >= 0, got {prior_strength}", source="prior_strength")
    if prior_strength is None:
        folds = fold_counts(labels, scores, n_clusters, random_state=random_state)
        if len(folds) < 2:
            raise InputError("choosing prior_strength needs at least two prompts; give one",
                             source="prior_strength")
        prior_strength = choose_prior_strength(folds)
        counts = merge_counts(folds)
    else:
        counts = count_outcomes(labels, scores, n_clusters)
    return error_rates(counts, prior_strength), prior_strength


def training_points(embeddings: npt.ArrayLike, normalization: str, dtype: str) -> FloatArray:
    """Embeddings normalised as routing will normalise them, in ``dtype``.

    An all-zero embedding is refused under "l2": it has no direction, and routing would leave
    it at the origin rather than on the unit sphere with the others.
    """
    matrix = as_float_matrix(embeddings)
    if normalization == "l2":
        zero = np.flatnonzero(~matrix.any(axis=1))
        if zero.size:
            raise InputError("an all-zero embedding has no direction to normalise",
                             source="embeddings", row=int(zero[0]))
    points: FloatArray = normalize(matrix, normalization, dtype)
    return points


@dataclasses.dataclass(frozen=True)
class Clustering:
    """The result of k-means: centers (k, d), the label of every prompt and the inertia."""

    centers: npt.NDArray[np.float64]
    labels: npt.NDArray[np.int64]
    inertia: float
    info: ClusteringInfo

    def predict(self, points: FloatArray) -> npt.NDArray[np.int64]:
        """The nearest center of each point (Euclidean)."""
        return nearest_centers(points, self.centers)[0]


def nearest_centers(
    points: FloatArray, centers: FloatArray
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The nearest center of each point and the Euclidean distance to it, in blocks of rows."""
    from sklearn.metrics import pairwise_distances_argmin_min

    labels, distances = pairwise_distances_argmin_min(points, centers.astype(points.dtype))
    return np.asarray(labels, dtype=np.int64), np.asarray(distances, dtype=np.float64)


def cluster(
    points: FloatArray, n_clusters: int, *, random_state: int = 0,
    algorithm: str = "auto", n_init: int | None = None, max_iter: int = 300,
    normalization: str = "l2", show_progress: bool = False,
) -> Clustering:
    """k-means with k-means++ initialisation, keeping the best of ``n_init`` restarts.

    ``algorithm``: "lloyd" (full k-means), "minibatch" (mini-batch k-means, for large n) or
    "auto" (Lloyd up to LLOYD_MAX_PROMPTS prompts). ``n_init`` defaults to 10 for Lloyd and
    3 for mini-batch.
    """
    from sklearn.cluster import KMeans, MiniBatchKMeans, kmeans_plusplus
    from threadpoolctl import threadpool_limits

    if algorithm == "auto":
        algorithm = "lloyd" if len(points) <= LLOYD_MAX_PROMPTS else "minibatch"
    if algorithm not in ("lloyd", "minibatch"):
        raise ValueError(f"algorithm must be 'auto', 'lloyd' or 'minibatch', got {algorithm!r}")
    if n_init is None:
        n_init = 10 if algorithm == "lloyd" else 3
    rng = np.random.default_rng(random_state)
    best: Any = None
    for _ in progress(range(n_init), f"k-means, {n_clusters} clusters", enabled=show_progress):
        seed = int(rng.integers(0, 2**31 - 1))
        # Mini-batch k-means seeds on a sample of a few batches, as scikit-learn does.
        sample = points
        if algorithm == "minibatch" and len(points) > MINIBATCH_SEED_SAMPLE:
            chosen = np.random.default_rng(seed).choice(len(points), MINIBATCH_SEED_SAMPLE,
                                                        replace=False)
            sample = points[np.sort(chosen)]
        # k-means++ seeding is a long chain of small products: in one thread it runs several
        # times faster than with threads waiting on one another.
        with threadpool_limits(1):
            initial, _ = kmeans_plusplus(sample, n_clusters, random_state=seed)
        estimator: Any
        if algorithm == "lloyd":
            estimator = KMeans(n_clusters, init=initial, n_init=1, max_iter=max_iter,
                               random_state=seed)
        else:
            estimator = MiniBatchKMeans(n_clusters, init=initial, n_init=1, max_iter=max_iter,
                                        batch_size=MINIBATCH_SIZE, random_state=seed)
        # Both keep labels and inertia of the final centers over all points.
        estimator.fit(points)
        if best is None or estimator.inertia_ < best.inertia_:
            best = estimator
    info = ClusteringInfo(n_clusters, random_state, max_iter, n_init, algorithm, normalization)
    return Clustering(np.asarray(best.cluster_centers_, dtype=np.float64),
                      np.asarray(best.labels_, dtype=np.int64), float(best.inertia_), info)


def outcome_log_likelihoods(
    rates: npt.ArrayLike, labels: npt.ArrayLike, scores: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """The log-likelihood of every evaluated outcome, prompt by prompt and model by model,
    under per-cluster error rates (m, k) for prompts with cluster ``labels``."""
    table = np.asarray(scores, dtype=np.float64)
    r = np.clip(np.asarray(rates, dtype=np.float64)[:, np.asarray(labels)].T,
                PROBABILITY_FLOOR, 1 - PROBABILITY_FLOOR)
    evaluated = ~np.isnan(table)
    s = table[evaluated]
    return np.asarray(s * np.log1p(-r[evaluated]) + (1 - s) * np.log(r[evaluated]))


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


def silhouette(points: FloatArray, labels: npt.NDArray[np.int64],
               random_state: int) -> float | None:
    """Silhouette score on at most SILHOUETTE_SAMPLE prompts; None when it is not defined."""
    from sklearn.metrics import silhouette_score

    n_labels = len(np.unique(labels))
    if n_labels < 2 or n_labels >= len(points):
        return None
    sample = min(len(points), SILHOUETTE_SAMPLE)
    return float(silhouette_score(points, labels, sample_size=sample, random_state=random_state))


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
    selection: str = "log_likelihood",
    n_threads: int | None = None,
    show_progress: bool = False,
) -> ext.SolvaneCheckpoint:
    """Trains a checkpoint from prompt embeddings (n, d) and model scores (n, m).

    ``scores[i, j]`` in [0, 1] is how well ``models[j]`` answered prompt i (1 = right or best),
    NaN where it was not evaluated. ``n_clusters`` may be a list of candidates: each is trained
    on the same 80% of the prompts, and the fewest clusters whose log-likelihood of the other
    20% of outcomes is within one standard error of the best are kept; with
    ``selection="auc"``, the fewest with the largest area under the held-out cost-quality curve
    (see :func:`choose_n_clusters`). ``prior_strength`` (pseudo-outcomes of the shrinkage toward each model's overall
    error rate) is chosen by cross-validated held-out log-likelihood when None. ``n_threads``
    caps the threads of k-means and the linear algebra (default: one per CPU).

    Raises InputError for unusable input, naming the argument, row and model.
    """
    from threadpoolctl import threadpool_limits

    if n_threads is not None and n_threads < 1:
        raise InputError(f"must be at least 1, got {n_threads}", source="n_threads")
    with threadpool_limits(n_threads):
        return _fit(embeddings, scores, models, n_clusters=n_clusters, random_state=random_state,
                    normalization=normalization, embedding_model=embedding_model, dtype=dtype,
                    prior_strength=prior_strength, algorithm=algorithm, n_init=n_init,
                    max_iter=max_iter, cost_bias_min=cost_bias_min,
                    cost_bias_max=cost_bias_max, selection=selection,
                    show_progress=show_progress)


def _fit(
    embeddings: npt.ArrayLike, scores: npt.ArrayLike, models: Sequence[Model], *,
    n_clusters: int | Sequence[int], random_state: int, normalization: str,
    embedding_model: str, dtype: str, prior_strength: float | None, algorithm: str,
    n_init: int | None, max_iter: int, cost_bias_min: float, cost_bias_max: float,
    selection: str, show_progress: bool,
) -> ext.SolvaneCheckpoint:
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
    if len(candidates) > 1:
        chosen = choose_n_clusters(points, table, candidates, random_state=random_state,
                                   algorithm=algorithm, normalization=normalization,
                                   selection=selection, models=models, dtype=dtype,
                                   show_progress=show_progress)
    clustering = cluster(points, chosen, random_state=random_state, algorithm=algorithm,
                         n_init=n_init, max_iter=max_iter, normalization=normalization,
                         show_progress=show_progress)
    # Each step can take seconds on a large log: counting and shrinkage, then the silhouette.
    summaries: dict[str, Any] = {}
    steps: list[tuple[str, Callable[[], Any]]] = [
        ("rates", lambda: shrunk_error_rates(clustering.labels, table, chosen,
                                             prior_strength=prior_strength,
                                             random_state=random_state)[0]),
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
    return build_checkpoint(
        clustering.centers, summaries["rates"], models, clustering=clustering.info,
        embedding_model=embedding_model, dtype=dtype, cost_bias_min=cost_bias_min,
        cost_bias_max=cost_bias_max, metrics=metrics,
    )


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
    checkpoint: ext.SolvaneCheckpoint,
    model: Model,
    embeddings: npt.ArrayLike,
    scores: npt.ArrayLike,
    *,
    prior_strength: float | None = None,
    random_state: int = 0,
) -> ext.SolvaneCheckpoint:
    """A copy of the checkpoint with one more model, rated on a small labelled set.

    The prompts (``embeddings`` (n, d), ``scores`` (n,), NaN where not evaluated) are assigned
    to the existing clusters by the engine; the new model's per-cluster error rates shrink
    toward its overall rate as in :func:`fit`. Centers and the other models stay as they are.
    """
    if any(m.model_id == model.model_id for m in checkpoint.models):
        raise InputError(f"model {model.model_id!r} is already in the checkpoint",
                         source="model", column="model_id")
    column = np.asarray(scores, dtype=np.float64)
    if column.ndim != 1:
        raise InputError(f"must be a 1-D array (one score per prompt), got shape {column.shape}",
                         source="scores")
    matrix, table = check_training_arrays(embeddings, column[:, None], [model.model_id])
    if matrix.shape[1] != checkpoint.feature_dim:
        raise InputError(
            f"embeddings have {matrix.shape[1]} dimensions, the checkpoint {checkpoint.feature_dim}",
            source="embeddings",
        )
    labels = assign_clusters(checkpoint, matrix)
    rates, _ = shrunk_error_rates(labels, table, checkpoint.n_clusters,
                                  prior_strength=prior_strength, random_state=random_state)
    document = checkpoint_document(checkpoint)
    document["models"].append({
        "model_id": model.model_id,
        "cost_per_1m_input_tokens": float(model.input_price),
        "cost_per_1m_output_tokens": float(model.output_price),
        "error_rates": [float(r) for r in rates[0].astype(np.float32)],
    })
    return from_document(document)


def _edit_model(
    checkpoint: ext.SolvaneCheckpoint, model_id: str,
    edit: Callable[[list[dict[str, Any]], int], None],
) -> ext.SolvaneCheckpoint:
    document = checkpoint_document(checkpoint)
    ids = [m["model_id"] for m in document["models"]]
    if model_id not in ids:
        raise InputError(f"no model {model_id!r} in the checkpoint (it has {', '.join(ids)})",
                         source="model_id")
    edit(document["models"], ids.index(model_id))
    return from_document(document)


def remove_model(checkpoint: ext.SolvaneCheckpoint, model_id: str) -> ext.SolvaneCheckpoint:
    """A copy of the checkpoint without the model; the last model cannot be removed."""
    if len(checkpoint.models) == 1 and checkpoint.models[0].model_id == model_id:
        raise InputError("cannot remove the only model of a checkpoint", source="model_id")

    def edit(models: list[dict[str, Any]], i: int) -> None:
        del models[i]

    return _edit_model(checkpoint, model_id, edit)


def set_prices(
    checkpoint: ext.SolvaneCheckpoint, model_id: str, input_price: float, output_price: float
) -> ext.SolvaneCheckpoint:
    """A copy of the checkpoint with the model's prices (USD per 1M tokens) replaced."""
    try:
        priced = Model(model_id, input_price, output_price)
    except ValueError as error:
        raise InputError(str(error), source="prices") from error

    def edit(models: list[dict[str, Any]], i: int) -> None:
        models[i]["cost_per_1m_input_tokens"] = float(priced.input_price)
        models[i]["cost_per_1m_output_tokens"] = float(priced.output_price)

    return _edit_model(checkpoint, model_id, edit)
