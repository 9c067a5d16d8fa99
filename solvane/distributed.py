"""Routing prompt logs and counting training outcomes on a Dask cluster.

Why Dask: its distributed scheduler is the common engine of the PyData stack for tables such
as Parquet logs; it runs the same code on a laptop (a local cluster inside this process, no
service to install) and on many machines (``dask scheduler`` on one node, ``dask worker
ADDRESS`` on the others); and it is a light pure-Python install. Work is planned here as plain
tasks over Parquet row groups, so no dataframe library is needed: each task reads its row
groups where the workers run, routes or counts them, and writes or returns only the result.

Each worker builds its engine once, from the checkpoint's bytes or file, when the engine is
registered with it (a worker plugin); every task on that worker reuses it.

Input tables are Parquet files (or directories of them) with an ``embedding`` column of
equal-length lists of numbers; routing also reads a ``prompt_id`` column, and training reads
one score column per model, named by the model id (in [0, 1], null or NaN where not
evaluated).
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext
from solvane import train
from solvane.arrow import embedding_matrix, routes_table
from solvane.checkpoints import Model, build_checkpoint, engine_for, read_checkpoint
from solvane.errors import InputError
from solvane.normalization import normalize
from solvane.progress import progress

try:
    from distributed import Client, WorkerPlugin
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("solvane.distributed needs Dask: pip install 'solvane-core[distributed]'"
                      ) from error

# Rows routed per engine call inside a task: large enough that the call's fixed cost vanishes,
# small enough that a task's memory stays a few tens of MB whatever the row group size.
BATCH_ROWS = 65_536
# Prompts the k-means of the distributed trainer runs on: enough for stable centers at a few
# hundred clusters, small enough to cluster on one machine in seconds to minutes.
TRAINING_SAMPLE = 100_000
# Parts of the output directory written by route_parquet.
PART_NAME = "part-{:05d}.parquet"


# ------------------------------------------------------------------- the cluster


def connect(address: str | None = None, *, n_workers: int | None = None) -> Client:
    """A client of the scheduler at ``address``, or of a new local cluster of ``n_workers``
    single-threaded worker processes (default: one per core) when ``address`` is None; closing
    the client shuts such a local cluster down."""
    client: Client
    if address is not None:
        client = Client(address)  # type: ignore[no-untyped-call]
    else:
        # One thread per worker: an engine call holds its core, so workers give parallelism.
        client = Client(  # type: ignore[no-untyped-call]
            n_workers=n_workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
            dashboard_address=None)
    return client


class EnginePlugin(WorkerPlugin):
    """Builds one engine on every worker when registered, from checkpoint bytes or a file the
    workers can read; tasks find it by the plugin's name.

    The name carries a digest of the checkpoint's content, so registering the same checkpoint
    again keeps the engines already built (idempotent), and a changed file gets new ones.
    """

    idempotent = True

    def __init__(self, checkpoint: ext.SolvaneCheckpoint | str | os.PathLike[str]) -> None:
        if isinstance(checkpoint, ext.SolvaneCheckpoint):
            self.payload: bytes | str = checkpoint.to_msgpack_bytes()
            content = self.payload
        else:
            self.payload = os.fspath(checkpoint)
            content = Path(self.payload).read_bytes()
        self.name = f"solvane-engine-{hashlib.sha256(content).hexdigest()[:32]}"
        self.engine: ext.Solvane32 | ext.Solvane64 | None = None
        self.normalization = "none"

    def setup(self, worker: Any) -> None:
        if isinstance(self.payload, bytes):
            checkpoint = ext.SolvaneCheckpoint.from_msgpack_bytes(self.payload)
        else:
            checkpoint = read_checkpoint(self.payload)
        self.engine = engine_for(checkpoint)
        self.normalization = checkpoint.clustering.normalization


def _register_engine(client: Client, checkpoint: ext.SolvaneCheckpoint | str) -> str:
    plugin = EnginePlugin(checkpoint)
    client.register_plugin(plugin, name=plugin.name)
    return plugin.name


def _worker_engine(plugin_name: str) -> EnginePlugin:
    from distributed import get_worker

    plugin = get_worker().plugins[plugin_name]
    assert isinstance(plugin, EnginePlugin)
    return plugin


# ---------------------------------------------------------------------- the input


@dataclasses.dataclass(frozen=True)
class Part:
    """One task's share of the input: row groups of one Parquet file, and the index of the
    part's first row among all rows of the input (files in name order)."""

    path: str
    row_groups: tuple[int, ...]
    first_row: int
    n_rows: int


def plan_parts(source: str | os.PathLike[str], *, rows_per_part: int = 4 * BATCH_ROWS) -> list[Part]:
    """The input's Parquet files in name order, cut into parts of whole row groups holding about
    ``rows_per_part`` rows each (a larger row group is a part of its own)."""
    import pyarrow.parquet as pq

    root = Path(source)
    if not root.exists():
        raise InputError("no such file or directory", source=os.fspath(source))
    files = sorted(root.rglob("*.parquet")) if root.is_dir() else [root]
    if not files:
        raise InputError("holds no .parquet files", source=os.fspath(source))
    parts: list[Part] = []
    first_row = 0
    for path in files:
        try:
            metadata = pq.ParquetFile(path).metadata
        except (OSError, ValueError) as error:
            raise InputError(f"cannot be read as Parquet: {error}", source=os.fspath(path)) from error
        groups: list[int] = []
        n_rows = 0
        for group in range(metadata.num_row_groups):
            groups.append(group)
            n_rows += metadata.row_group(group).num_rows
            if n_rows >= rows_per_part or group == metadata.num_row_groups - 1:
                parts.append(Part(os.fspath(path), tuple(groups), first_row, n_rows))
                first_row += n_rows
                groups, n_rows = [], 0
    return parts


def _batches(part: Part, columns: Sequence[str]) -> Iterator[tuple[int, Any]]:
    """The part's rows in record batches of at most BATCH_ROWS, each with its first row's index
    in the file (from 1, as the table readers count)."""
    import pyarrow.parquet as pq

    reader = pq.ParquetFile(part.path)
    missing = [c for c in columns if c not in reader.schema_arrow.names]
    if missing:
        raise InputError(f"has no column {missing[0]!r}", source=part.path, column=missing[0])
    first = 1 + sum(reader.metadata.row_group(g).num_rows for g in range(part.row_groups[0]))
    for batch in reader.iter_batches(BATCH_ROWS, row_groups=list(part.row_groups),
                                     columns=list(columns)):
        yield first, batch
        first += batch.num_rows


def _engine_rows(plugin: EnginePlugin, batch: Any, part: Part, first: int) -> npt.NDArray[Any]:
    """The batch's embeddings as the engine takes them: normalised as the checkpoint says, in
    the engine's precision."""
    assert plugin.engine is not None
    matrix = embedding_matrix(batch.column("embedding"), source=part.path, first_row=first,
                              dtype=plugin.engine.dtype)
    if matrix.shape[1] != plugin.engine.embedding_dim:
        raise InputError(f"embeddings have {matrix.shape[1]} dimensions, the checkpoint "
                         f"{plugin.engine.embedding_dim}", source=part.path, column="embedding")
    return normalize(matrix, plugin.normalization, plugin.engine.dtype)


def _gather(client: Client, futures: list[Any], description: str, show_progress: bool) -> list[Any]:
    """The futures' results in submission order, with a bar as they complete; the first
    failed task's exception is raised."""
    from distributed import as_completed

    completed = as_completed(futures)  # type: ignore[no-untyped-call]
    for _ in progress(completed, description, total=len(futures), enabled=show_progress):
        pass
    return list(client.gather(futures))  # type: ignore[no-untyped-call]


# ---------------------------------------------------------------------- routing


@dataclasses.dataclass(frozen=True)
class RoutedLog:
    """What :func:`route_parquet` wrote: the part files in row order and the rows routed."""

    parts: list[str]
    n_rows: int


def _route_part(plugin_name: str, part: Part, out_path: str, cost_bias: float,
                models: Sequence[str], alternatives: int) -> int:
    import pyarrow.parquet as pq

    plugin = _worker_engine(plugin_name)
    assert plugin.engine is not None
    model_ids = plugin.engine.get_supported_models()
    writer = None
    try:
        for first, batch in _batches(part, ("prompt_id", "embedding")):
            rows = _engine_rows(plugin, batch, part, first)
            columns = plugin.engine.route_batch_arrays(rows, cost_bias, list(models), alternatives)
            table = routes_table(columns, model_ids, prompt_ids=batch.column("prompt_id"))
            if writer is None:
                writer = pq.ParquetWriter(out_path, table.schema)
            writer.write_table(table)
    finally:
        if writer is not None:
            writer.close()
    return part.n_rows


def route_parquet(
    checkpoint: ext.SolvaneCheckpoint | str | os.PathLike[str],
    source: str | os.PathLike[str],
    output: str | os.PathLike[str],
    client: Client,
    *,
    cost_bias: float = 0.5,
    models: Sequence[str] = (),
    alternatives: int = 0,
    rows_per_part: int = 4 * BATCH_ROWS,
    show_progress: bool = False,
) -> RoutedLog:
    """Routes every prompt of a Parquet log on the cluster and writes the routes as Parquet.

    ``checkpoint``: a checkpoint, or the path of a checkpoint file that every worker can read.
    ``source``: a Parquet file or a directory of them, with ``prompt_id`` and ``embedding``.
    ``output``: a directory that receives one part file per task, ``part-00000.parquet`` on,
    whose rows in name order are the input's rows in order (files in name order): the columns
    of :func:`solvane.arrow.routes_table` with the prompt ids. A task routes whole row groups,
    about ``rows_per_part`` rows.
    """
    if isinstance(checkpoint, (str, os.PathLike)):
        read_checkpoint(checkpoint)  # a bad file is refused here, not on every worker
    parts = plan_parts(source, rows_per_part=rows_per_part)
    out_dir = Path(output)
    out_dir.mkdir(parents=True, exist_ok=True)
    plugin_name = _register_engine(client, checkpoint if isinstance(checkpoint, ext.SolvaneCheckpoint)
                                   else os.fspath(checkpoint))
    paths = [os.fspath(out_dir / PART_NAME.format(i)) for i in range(len(parts))]
    futures = [
        client.submit(_route_part, plugin_name, part, path, float(cost_bias), list(models),
                      int(alternatives), pure=False)
        for part, path in zip(parts, paths)
    ]
    counts = _gather(client, futures, "routing", show_progress)
    return RoutedLog(paths, int(sum(counts)))


# --------------------------------------------------------------------- training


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


def _scores(batch: Any, model_ids: Sequence[str], part: Part, first: int) -> npt.NDArray[np.float64]:
    """The batch's score columns as (rows, models); NaN (or null) where not evaluated."""
    scores = np.column_stack([
        np.asarray(batch.column(m).to_numpy(zero_copy_only=False), dtype=np.float64)
        for m in model_ids])
    bad = ~np.isnan(scores) & ~((scores >= 0) & (scores <= 1))
    if bad.any():
        row, column = (int(i) for i in np.argwhere(bad)[0])
        raise InputError(f"score must be in [0, 1], got {scores[row, column]}",
                         source=part.path, row=first + row, column=model_ids[column])
    return scores


def _count_part(plugin_name: str, part: Part, model_ids: Sequence[str], n_folds: int,
                random_state: int) -> PartCounts:
    plugin = _worker_engine(plugin_name)
    assert plugin.engine is not None
    k = plugin.engine.n_clusters
    total = train.count_outcomes(np.zeros(0, np.int64), np.zeros((0, len(model_ids))), k)
    folds = [total] * n_folds
    sizes = np.zeros(k, dtype=np.int64)
    squared = 0.0
    row = part.first_row
    for first, batch in _batches(part, ("embedding", *model_ids)):
        labels = plugin.engine.route_batch_arrays(_engine_rows(plugin, batch, part, first))
        cluster = labels["cluster_id"].astype(np.int64)
        scores = _scores(batch, model_ids, part, first)
        fold = fold_of(np.arange(row, row + batch.num_rows), n_folds, random_state)
        # The trainer's own counting, applied to each batch; counts of disjoint rows add.
        total = total + train.count_outcomes(cluster, scores, k)
        folds = [f + train.count_outcomes(cluster[fold == i], scores[fold == i], k)
                 for i, f in enumerate(folds)]
        sizes += np.bincount(cluster, minlength=k)
        squared += float(np.square(labels["cluster_distance"].astype(np.float64)).sum())
        row += batch.num_rows
    return PartCounts(total, folds, sizes, squared)


def count_outcomes_parquet(
    checkpoint: ext.SolvaneCheckpoint,
    source: str | os.PathLike[str],
    model_ids: Sequence[str],
    client: Client,
    *,
    n_folds: int = train.CV_FOLDS,
    random_state: int = 0,
    rows_per_part: int = 4 * BATCH_ROWS,
    show_progress: bool = False,
) -> PartCounts:
    """Assigns every prompt of a Parquet dataset to its cluster with the checkpoint's engine
    and counts each model's outcomes per cluster, on the workers; only the counts travel.

    The result is what :func:`solvane.train.count_outcomes` gives for the engine's cluster of
    every prompt over the whole dataset, plus the same counts split into ``n_folds`` folds
    (by :func:`fold_of`), the prompts per cluster and the summed squared distances.
    """
    parts = plan_parts(source, rows_per_part=rows_per_part)
    plugin_name = _register_engine(client, checkpoint)
    futures = [client.submit(_count_part, plugin_name, part, list(model_ids), n_folds,
                             random_state, pure=False) for part in parts]
    results = _gather(client, futures, "counting outcomes", show_progress)
    return PartCounts(
        train.merge_counts(r.counts for r in results),
        [train.merge_counts(r.folds[i] for r in results) for i in range(n_folds)],
        np.sum([r.cluster_sizes for r in results], axis=0),
        float(sum(r.squared_distance for r in results)),
    )


def _sample_part(part: Part, picks: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
    """The embeddings of the part's rows at ``picks`` (indices within the part)."""
    chunks = []
    offset = 0
    for first, batch in _batches(part, ("embedding",)):
        inside = picks[(picks >= offset) & (picks < offset + batch.num_rows)] - offset
        if len(inside):
            rows = embedding_matrix(batch.column("embedding"), source=part.path, first_row=first)
            chunks.append(rows[inside])
        offset += batch.num_rows
    return np.concatenate(chunks) if chunks else np.zeros((0, 0))


def sample_embeddings(
    source: str | os.PathLike[str], client: Client, *, sample_size: int = TRAINING_SAMPLE,
    random_state: int = 0,
) -> npt.NDArray[np.float64]:
    """A uniform random sample of ``sample_size`` embeddings (all, when there are fewer), read
    on the workers; only the sampled rows travel."""
    parts = plan_parts(source)
    n_rows = sum(p.n_rows for p in parts)
    chosen = np.sort(np.random.default_rng(random_state).choice(
        n_rows, size=min(sample_size, n_rows), replace=False))
    futures = []
    for part in parts:
        inside = chosen[(chosen >= part.first_row) & (chosen < part.first_row + part.n_rows)]
        if len(inside):
            futures.append(client.submit(_sample_part, part, inside - part.first_row, pure=False))
    return np.concatenate(client.gather(futures))  # type: ignore[no-untyped-call]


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
    sample = sample_embeddings(source, client, sample_size=sample_size,
                               random_state=random_state)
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
