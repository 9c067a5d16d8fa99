"""Reading decision logs and feedback files, and counting their outcomes per cluster and model.

The feedback files are read whole (only ids, scores and times: the last write for an id
wins); the decision logs are streamed block by block, each block joined to the feedback by
``decision_id`` and grouped by cluster and model in Arrow. Memory therefore grows with the
number of decisions that have feedback, never with the length of the logs, and each log file
can be counted apart (on a Dask worker) and the counts added.

Each outcome's weight is its inverse propensity, clipped at ``MAX_WEIGHT``: an explored
model's outcome then stands for the share of the cluster's traffic it was drawn from, so
every model's rate moves as fast as if every model had been observed; the clip keeps one
outcome drawn with a tiny propensity from counting as hundreds (see ``update``).
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from solvane.errors import InputError
from solvane.feedback import records as fields

# The largest weight one outcome gets (its inverse propensity, clipped). Low on purpose: an
# explored model has few outcomes per update, and at 10 or 20 their noise flipped clusters
# back and forth on public data (bench_feedback.py), where 5 kept routing at every bias at
# least as good as before; it trades some speed of learning for that.
MAX_WEIGHT = 5.0
# Bytes of a decision log parsed at once: bounds the memory of one block.
BLOCK_BYTES = 4 << 20


@dataclasses.dataclass
class FeedbackCounts:
    """The outcomes of logged decisions with feedback, per model and cluster (m, k):
    ``n`` outcomes with ``successes`` (their score sum), ``weights`` (their inverse
    propensities, clipped) and ``weighted_successes``; and per cluster the ``decisions`` with
    feedback. The rest counts rows: read, joined, made by another checkpoint, naming a model
    the checkpoint does not have, explored."""

    n: npt.NDArray[np.float64]
    successes: npt.NDArray[np.float64]
    weights: npt.NDArray[np.float64]
    weighted_successes: npt.NDArray[np.float64]
    decisions: npt.NDArray[np.float64]
    rows: int = 0
    joined: int = 0
    other_checkpoint: int = 0
    unknown_model: int = 0
    explored: int = 0
    # Decisions per cost bias they were made at (rounded to 6 decimals).
    biases: dict[float, int] = dataclasses.field(default_factory=dict)
    # The same outcomes split in two halves by decision id (see ``half_of``), for judging a
    # candidate on outcomes it was not fitted to.
    halves: list[FeedbackCounts] = dataclasses.field(default_factory=list)

    @classmethod
    def empty(cls, n_models: int, n_clusters: int, *, with_halves: bool = True) -> FeedbackCounts:
        zeros = np.zeros((n_models, n_clusters))
        halves = ([cls.empty(n_models, n_clusters, with_halves=False) for _ in range(2)]
                  if with_halves else [])
        return cls(zeros.copy(), zeros.copy(), zeros.copy(), zeros.copy(), np.zeros(n_clusters),
                   halves=halves)

    def __add__(self, other: FeedbackCounts) -> FeedbackCounts:
        summed = {f.name: getattr(self, f.name) + getattr(other, f.name)
                  for f in dataclasses.fields(self) if f.name not in ("biases", "halves")}
        biases = dict(self.biases)
        for bias, count in other.biases.items():
            biases[bias] = biases.get(bias, 0) + count
        halves = [a + b for a, b in zip(self.halves, other.halves)]
        return FeedbackCounts(**summed, biases=biases, halves=halves)

    def logged_biases(self, n: int = 3) -> list[tuple[float, float]]:
        """The ``n`` cost biases most decisions were made at, with their shares."""
        total = sum(self.biases.values()) or 1
        ranked = sorted(self.biases.items(), key=lambda item: (-item[1], item[0]))[:n]
        return [(float(bias), count / total) for bias, count in ranked]


def _parse_options(schema: Any) -> Any:
    import pyarrow.json as pj

    # Fields the schema does not name (the prompt text, an embedding not asked for) are
    # skipped by the parser, never held.
    return pj.ParseOptions(explicit_schema=schema, unexpected_field_behavior="ignore")


def read_feedback(paths: Sequence[str | os.PathLike[str]]) -> Any:
    """The feedback of all files as one table (``decision_id``, ``score``), one row per id:
    the record with the latest time, or for equal times the later one in the files as given.

    Raises InputError naming the file and row of a record without an id or a usable score.
    """
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.json as pj

    tables = []
    for number, path in enumerate(paths):
        source = os.fspath(path)
        try:
            table = pj.read_json(source, parse_options=_parse_options(fields.feedback_schema()))
        except (OSError, pa.ArrowInvalid) as error:
            raise InputError(f"not a feedback file: {error}", source=source) from error
        good = pc.cast(table.column(fields.GOOD), pa.float64())
        score = pc.coalesce(table.column(fields.SCORE), good)
        usable = pc.and_(pc.is_valid(table.column(fields.DECISION_ID)),
                         pc.and_(pc.greater_equal(score, 0.0), pc.less_equal(score, 1.0)))
        usable = pc.fill_null(usable, False)
        if not pc.all(usable).as_py():
            row = int(pc.index(usable, False).as_py()) + 1
            raise InputError('needs a "decision_id" and a "score" from 0 to 1 (or "good")',
                             source=source, row=row)
        tables.append(pa.table({
            fields.DECISION_ID: table.column(fields.DECISION_ID),
            fields.SCORE: score,
            fields.TIME: table.column(fields.TIME),
            "file": pa.array(np.full(len(table), number, dtype=np.int64)),
            "line": pa.array(np.arange(len(table), dtype=np.int64)),
        }))
    if not tables:
        return pa.table({fields.DECISION_ID: pa.array([], pa.string()),
                         fields.SCORE: pa.array([], pa.float64())})
    ordered = pa.concat_tables(tables).sort_by(
        [(fields.DECISION_ID, "ascending"), (fields.TIME, "ascending", "at_start"),
         ("file", "ascending"), ("line", "ascending")])
    # Sorted, and aggregated in one thread, "last" is the latest write for each id.
    latest = ordered.group_by(fields.DECISION_ID, use_threads=False).aggregate(
        [(fields.SCORE, "last")])
    return pa.table({fields.DECISION_ID: latest.column(fields.DECISION_ID),
                     fields.SCORE: latest.column(f"{fields.SCORE}_last")})


def joined_blocks(
    path: str | os.PathLike[str], feedback: Any, checkpoint_sha256: str,
    model_ids: Sequence[str], n_clusters: int, *, with_embedding: bool = False,
    counts: FeedbackCounts | None = None, block_bytes: int = BLOCK_BYTES,
) -> Iterator[Any]:
    """The decisions of one log joined to their feedback, block by block: tables with
    ``cluster_id``, ``model_index`` (the model's position in ``model_ids``), ``score``,
    ``propensity``, ``weight`` (and ``embedding``). Decisions of another checkpoint, or of a
    model not in ``model_ids``, are counted into ``counts`` and left out.

    Raises InputError naming the file for a record the log format does not allow.
    """
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.json as pj

    source = os.fspath(path)
    schema = fields.decision_schema(with_embedding=with_embedding)
    try:
        reader = pj.open_json(source, read_options=pj.ReadOptions(block_size=block_bytes),
                              parse_options=_parse_options(schema))
    except (OSError, pa.ArrowInvalid) as error:
        raise InputError(f"not a decision log: {error}", source=source) from error
    models = pa.array(list(model_ids), pa.string())
    while True:
        try:
            batch = reader.read_next_batch()
        except StopIteration:
            return
        except pa.ArrowInvalid as error:
            raise InputError(f"not a decision log: {error}", source=source) from error
        block = pa.Table.from_batches([batch])
        _check_required(block, source, n_clusters)
        ours = pc.equal(block.column(fields.CHECKPOINT_SHA256), checkpoint_sha256)
        if counts is not None:
            counts.rows += len(block)
            counts.other_checkpoint += len(block) - int(pc.sum(ours).as_py() or 0)
        block = block.filter(ours)
        if counts is not None:
            tally = pc.value_counts(pc.round(block.column(fields.COST_BIAS), 6)).to_pylist()
            for entry in tally:
                counts.biases[entry["values"]] = (counts.biases.get(entry["values"], 0)
                                                  + entry["counts"])
        index = pc.index_in(block.column(fields.MODEL), value_set=models)
        if counts is not None:
            counts.unknown_model += int(index.null_count)
        block = block.append_column("model_index", index).filter(pc.is_valid(index))
        found = pc.index_in(block.column(fields.DECISION_ID),
                            value_set=feedback.column(fields.DECISION_ID))
        block = block.filter(pc.is_valid(found))
        joined = block.append_column(fields.SCORE, pc.take(feedback.column(fields.SCORE),
                                                           pc.drop_null(found)))
        weight = pc.min_element_wise(pc.divide(1.0, joined.column(fields.PROPENSITY)),
                                     MAX_WEIGHT)
        yield joined.append_column("weight", weight).append_column(
            "half", half_of(joined.column(fields.DECISION_ID)))


# Characters whose code is odd put a decision in the second half.
_ODD = [chr(code) for code in range(1, 128, 2)]


def half_of(decision_ids: Any) -> Any:
    """0 or 1 for each decision id, by its last character: ids are random, so the halves are
    random and every reader of the same logs splits them alike."""
    import pyarrow as pa
    import pyarrow.compute as pc

    last = pc.utf8_slice_codeunits(decision_ids, start=-1)
    return pc.cast(pc.is_in(last, value_set=pa.array(_ODD)), pa.int8())


def _check_required(block: Any, source: str, n_clusters: int) -> None:
    import pyarrow.compute as pc

    for name in fields.DECISION_FIELDS:
        column = block.column(name)
        if column.null_count:
            raise InputError(f"a decision without {name!r}", source=source)
    propensity = block.column(fields.PROPENSITY)
    if len(block) and not (pc.min(propensity).as_py() > 0 and pc.max(propensity).as_py() <= 1):
        raise InputError("propensity must lie in (0, 1]", source=source)
    cluster = block.column(fields.CLUSTER_ID)
    if len(block) and not (0 <= pc.min(cluster).as_py() and pc.max(cluster).as_py() < n_clusters):
        raise InputError(f"cluster_id must lie in [0, {n_clusters}): decisions of another "
                         "checkpoint?", source=source)


def count_log(
    path: str | os.PathLike[str], feedback: Any, checkpoint_sha256: str,
    model_ids: Sequence[str], n_clusters: int, block_bytes: int = BLOCK_BYTES,
) -> FeedbackCounts:
    """The outcomes of one decision log with feedback, grouped per cluster and model."""
    counts = FeedbackCounts.empty(len(model_ids), n_clusters)
    for joined in joined_blocks(path, feedback, checkpoint_sha256, model_ids, n_clusters,
                                counts=counts, block_bytes=block_bytes):
        add_block(counts, joined)
    return counts


def add_block(counts: FeedbackCounts, joined: Any) -> None:
    """Adds one joined block to ``counts`` (and each half to its half): a group-by in Arrow,
    then a scatter of its few rows (one per cluster and model present) into the (m, k)
    arrays."""
    import pyarrow.compute as pc

    if not len(joined):
        return
    for number, half in enumerate(counts.halves):
        add_block(half, joined.filter(pc.equal(joined.column("half"), number)))
    table = joined.select([fields.CLUSTER_ID, "model_index", fields.SCORE, "weight"])
    table = table.append_column("weighted", pc.multiply(table.column("weight"),
                                                        table.column(fields.SCORE)))
    grouped = table.group_by([fields.CLUSTER_ID, "model_index"]).aggregate(
        [(fields.SCORE, "count"), (fields.SCORE, "sum"), ("weight", "sum"),
         ("weighted", "sum")])
    c = grouped.column(fields.CLUSTER_ID).to_numpy()
    j = grouped.column("model_index").to_numpy()
    np.add.at(counts.n, (j, c), grouped.column(f"{fields.SCORE}_count").to_numpy())
    np.add.at(counts.successes, (j, c), grouped.column(f"{fields.SCORE}_sum").to_numpy())
    np.add.at(counts.weights, (j, c), grouped.column("weight_sum").to_numpy())
    np.add.at(counts.weighted_successes, (j, c), grouped.column("weighted_sum").to_numpy())
    np.add.at(counts.decisions, c, grouped.column(f"{fields.SCORE}_count").to_numpy())
    counts.joined += len(joined)
    counts.explored += int(pc.sum(joined.column(fields.EXPLORED)).as_py() or 0)
