"""Training on the cluster: k-means on a sample read by the workers, then every prompt
assigned and its outcomes counted where the data lives; only the counts travel."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext
from solvane import train
from solvane.arrow import embedding_matrix
from solvane.checkpoints import Model, build_checkpoint, engine_for
from solvane.checks import finite_cost_bias
from solvane.distributed.cluster import (
    TaskFailure,
    gather,
    n_workers,
    register_engine,
    worker_engine,
)
from solvane.distributed.parts import Part, batches, first_width, parquet_files, plan_parts
from solvane.distributed.validity import NO_CLUSTER, check_batch, route_or_locate
from solvane.errors import InputError

if TYPE_CHECKING:
    from distributed import Client

# Prompts the k-means of the distributed trainer runs on: enough for stable centers at a few
# hundred clusters, small enough to cluster on one machine in seconds to minutes.
TRAINING_SAMPLE = 100_000


@dataclasses.dataclass(frozen=True)
class PartCounts:
    """One part's contribution to training: outcome counts overall and per fold, the prompts
    per cluster and the sum of squared distances to the assigned centers."""

    counts: train.OutcomeCounts
    folds: list[train.OutcomeCounts]
    cluster_sizes: npt.NDArray[np.int64]
    squared_distance: float


def fold_of(rows: npt.NDArray[np.int64], n_folds: int, random_state: int) -> npt.NDArray[np.int64]:
    """The cross-validation fold of each global row index: a fixed hash of the index and the
    seed (splitmix64), so any part can compute its rows' folds without the others."""
    with np.errstate(over="ignore"):
        z = rows.astype(np.uint64) + np.uint64(random_state) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z % np.uint64(n_folds)).astype(np.int64)


def _scores(batch: Any, model_ids: Sequence[str], part: Part, group: int,
            first: int) -> npt.NDArray[np.float64]:
    """The batch's score columns as (rows, models); NaN (or null) where not evaluated."""
    scores = np.column_stack([
        np.asarray(batch.column(m).to_numpy(zero_copy_only=False), dtype=np.float64)
        for m in model_ids])
    bad = ~np.isnan(scores) & ~((scores >= 0) & (scores <= 1))
    if bad.any():
        row, column = (int(i) for i in np.argwhere(bad)[0])
        raise InputError(f"score must be in [0, 1], got {scores[row, column]}",
                         source=f"{part.path}, row group {group}", row=first + row,
                         column=model_ids[column])
    return scores


def _checked_rows(batch: Any, part: Part, group: int, first: int, *, dim: int, dtype: str,
                  normalization: str) -> npt.NDArray[Any]:
    """The batch's embeddings, checked and normalised; InputError at the first bad row.

    Training has no rows to leave out: counts without some prompts would describe another
    dataset than the one named.
    """
    checked = check_batch(batch, dim=dim, dtype=dtype, normalization=normalization,
                          path=part.path, row_group=group, first_row=first, id_column=None)
    if checked.invalid:
        raise checked.invalid[0].error()
    return checked.rows


def _as_failure(task: Any, part: Part, *args: Any) -> Any:
    """The task's result, or a TaskFailure for input it cannot use."""
    try:
        return task(part, *args)
    except InputError as error:
        return TaskFailure(str(error))
    except (OSError, ValueError) as error:
        return TaskFailure(f"{part.path}: cannot be read as Parquet: {error}")


def _count_part(part: Part, plugin_name: str, model_ids: Sequence[str], n_folds: int,
                random_state: int) -> PartCounts:
    plugin = worker_engine(plugin_name)
    engine = plugin.engine
    assert engine is not None
    k = engine.n_clusters
    total = train.count_outcomes(np.zeros(0, np.int64), np.zeros((0, len(model_ids))), k)
    folds = [total] * n_folds
    sizes = np.zeros(k, dtype=np.int64)
    squared = 0.0
    row = part.first_row
    for group, first, batch in batches(part, ("embedding", *model_ids)):
        rows = _checked_rows(batch, part, group, first, dim=engine.embedding_dim,
                             dtype=engine.dtype, normalization=plugin.normalization)
        scores = _scores(batch, model_ids, part, group, first)
        try:
            labels = engine.route_batch_arrays(rows)
        except RuntimeError:
            _, refused = route_or_locate(engine, rows, 0.5, (), 0)
            raise InputError(NO_CLUSTER, source=f"{part.path}, row group {group}",
                             row=first + int(np.argmax(refused)), column="embedding") from None
        cluster = labels["cluster_id"].astype(np.int64)
        fold = fold_of(np.arange(row, row + batch.num_rows), n_folds, random_state)
        # The trainer's own counting, applied to each batch; counts of disjoint rows add.
        total = total + train.count_outcomes(cluster, scores, k)
        folds = [f + train.count_outcomes(cluster[fold == i], scores[fold == i], k)
                 for i, f in enumerate(folds)]
        sizes += np.bincount(cluster, minlength=k)
        squared += float(np.square(labels["cluster_distance"].astype(np.float64)).sum())
        row += batch.num_rows
    return PartCounts(total, folds, sizes, squared)


def _plan(source: str | os.PathLike[str], client: Client, rows_per_part: int | None,
          model_ids: Sequence[str] = (), dim: int | None = None) -> tuple[list[Part], int]:
    """The dataset's parts and embedding width, its columns checked before any task runs."""
    if dim is None:
        dim = first_width(parquet_files(source)[0])
        if dim is None:
            raise InputError("has no embedding in its first row", source=os.fspath(source))
    parts = plan_parts(source, rows_per_part=rows_per_part, n_workers=n_workers(client),
                       columns=("embedding",), dim=dim)
    _check_wide(parts, model_ids)
    return parts, dim


def _check_wide(parts: Sequence[Part], model_ids: Sequence[str]) -> None:
    """Refuses a dataset without a score column per model, naming the long form if it is one."""
    import pyarrow.parquet as pq

    for path in dict.fromkeys(p.path for p in parts):
        names = pq.read_schema(path).names
        missing = [m for m in model_ids if m not in names]
        if not missing:
            continue
        if {"prompt_id", "model_id", "score"} <= set(names):
            raise InputError("is a long outcomes table (prompt_id, model_id, score); --dataset "
                             "takes one score column per model: train with --embeddings and "
                             "--outcomes, or pivot it", source=path)
        raise InputError(f"has no score column {missing[0]!r} (found: {', '.join(names)})",
                         source=path, column=missing[0])


def count_outcomes_parquet(
    checkpoint: ext.SolvaneCheckpoint,
    source: str | os.PathLike[str],
    model_ids: Sequence[str],
    client: Client,
    *,
    n_folds: int = train.CV_FOLDS,
    random_state: int = 0,
    rows_per_part: int | None = None,
    show_progress: bool = False,
) -> PartCounts:
    """Assigns every prompt of a Parquet dataset to its cluster with the checkpoint's engine
    and counts each model's outcomes per cluster, on the workers; only the counts travel.

    The result is what :func:`solvane.train.count_outcomes` gives for the engine's cluster of
    every prompt over the whole dataset, plus the same counts split into ``n_folds`` folds
    (by :func:`fold_of`), the prompts per cluster and the summed squared distances. A row
    that cannot be counted (see :mod:`solvane.distributed.validity`) or a score outside
    [0, 1] stops the run with an InputError naming its file, row group and row.
    """
    parts, _ = _plan(source, client, rows_per_part, model_ids,
                     dim=engine_for(checkpoint).embedding_dim)
    plugin_name = register_engine(client, checkpoint)
    futures = [client.submit(_as_failure, _count_part, part, plugin_name, list(model_ids),
                             n_folds, random_state, pure=False) for part in parts]
    results = gather(client, futures, "counting outcomes", show_progress)
    return PartCounts(
        train.merge_counts(r.counts for r in results),
        [train.merge_counts(r.folds[i] for r in results) for i in range(n_folds)],
        np.sum([r.cluster_sizes for r in results], axis=0),
        float(sum(r.squared_distance for r in results)),
    )


def _sample_part(part: Part, picks: npt.NDArray[np.int64], dim: int,
                 normalization: str) -> npt.NDArray[np.float64]:
    """The embeddings of the part's rows at ``picks`` (indices within the part), as read."""
    chunks = []
    offset = 0
    for group, first, batch in batches(part, ("embedding",)):
        inside = picks[(picks >= offset) & (picks < offset + batch.num_rows)] - offset
        if len(inside):
            import pyarrow as pa

            # The batch is checked for what k-means cannot use; the sampled rows are returned
            # as read, since the trainer normalises the sample itself.
            _checked_rows(batch, part, group, first, dim=dim, dtype="float64",
                          normalization=normalization)
            chosen = batch.column("embedding").take(pa.array(inside))
            chunks.append(embedding_matrix(chosen, source=part.path))
        offset += batch.num_rows
    return np.concatenate(chunks) if chunks else np.zeros((0, dim))


def sample_embeddings(
    source: str | os.PathLike[str], client: Client, *, sample_size: int = TRAINING_SAMPLE,
    random_state: int = 0, normalization: str = "l2",
) -> npt.NDArray[np.float64]:
    """A uniform random sample of ``sample_size`` embeddings (all, when there are fewer), read
    on the workers; only the sampled rows travel. A sampled row that k-means cannot use under
    ``normalization`` (NaN, infinite, all zeros under l2, another length) is refused."""
    parts, width = _plan(source, client, None)
    n_rows = sum(p.n_rows for p in parts)
    chosen = np.sort(np.random.default_rng(random_state).choice(
        n_rows, size=min(sample_size, n_rows), replace=False))
    futures = []
    for part in parts:
        inside = chosen[(chosen >= part.first_row) & (chosen < part.first_row + part.n_rows)]
        if len(inside):
            futures.append(client.submit(_as_failure, _sample_part, part,
                                         inside - part.first_row, width, normalization,
                                         pure=False))
    return np.concatenate(gather(client, futures, "sampling", False))


def fit(
    source: str | os.PathLike[str],
    models: Sequence[Model],
    client: Client,
    *,
    n_clusters: int,
    sample_size: int = TRAINING_SAMPLE,
    random_state: int = 0,
    normalization: str = "l2",
    embedding_model: str = "",
    dtype: str = "float32",
    prior_strength: float | None = None,
    algorithm: str = "auto",
    cost_bias_min: float = 0.0,
    cost_bias_max: float = 1.0,
    show_progress: bool = False,
) -> ext.SolvaneCheckpoint:
    """Trains a checkpoint from a Parquet dataset on the cluster.

    k-means runs here on a uniform sample of ``sample_size`` prompts; then every prompt is
    assigned to its cluster by the engine and the outcomes are counted where the data lives
    (:func:`count_outcomes_parquet`); the error rates are shrunk as :func:`solvane.train.fit`
    shrinks them, with the prior strength chosen on folds of all prompts when None.
    """
    cost_bias_min = finite_cost_bias(cost_bias_min, "cost_bias_min")
    cost_bias_max = finite_cost_bias(cost_bias_max, "cost_bias_max")
    # The score columns are checked before anything is read.
    _plan(source, client, None, [m.model_id for m in models])
    sample = sample_embeddings(source, client, sample_size=sample_size,
                               random_state=random_state, normalization=normalization)
    if len(sample) < n_clusters:
        raise InputError(f"has {len(sample)} prompts, fewer than n_clusters={n_clusters}",
                         source=os.fspath(source))
    points = train.training_points(sample, normalization, dtype)
    clustering = train.cluster(points, n_clusters, random_state=random_state,
                               algorithm=algorithm, normalization=normalization,
                               show_progress=show_progress)
    # The centers alone decide the assignment; the rates are filled in below.
    placeholder = build_checkpoint(clustering.centers, np.zeros((len(models), n_clusters)),
                                   models, clustering=clustering.info, dtype=dtype)
    counted = count_outcomes_parquet(placeholder, source, [m.model_id for m in models], client,
                                     random_state=random_state, show_progress=show_progress)
    if prior_strength is None:
        prior_strength = train.choose_prior_strength(counted.folds)
    metrics: dict[str, Any] = {
        "n_samples": int(counted.cluster_sizes.sum()),
        "cluster_sizes": counted.cluster_sizes.tolist(),
        "inertia": counted.squared_distance,
    }
    score = train.silhouette(points, clustering.labels, random_state)
    if score is not None:
        metrics["silhouette_score"] = score
    return build_checkpoint(
        clustering.centers, train.error_rates(counted.counts, prior_strength), models,
        clustering=clustering.info, embedding_model=embedding_model, dtype=dtype,
        cost_bias_min=cost_bias_min, cost_bias_max=cost_bias_max, metrics=metrics,
    )
