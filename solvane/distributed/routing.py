"""Routing every prompt of a Parquet log on the cluster, one part file per task.

Everything that can be refused is refused before the first task starts: the cost bias, the
model filter, the output beside the inputs, the input's columns and dimension. Every row is
then checked where it is read (:mod:`solvane.distributed.validity`); a bad row stops the run
with its file, row group and row, or, when the caller names a side file, is left out of the
routes and listed there. The parts go to a folder beside the output that takes the output's
place only when every part is written (:class:`solvane.output.StagedFolder`).
"""

from __future__ import annotations

import dataclasses
import json
import os
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

import solvane_core_ext as ext
from solvane.arrow import routes_table
from solvane.checkpoints import engine_for, read_checkpoint
from solvane.checks import check_model_ids, finite_cost_bias
from solvane.distributed.cluster import (
    TaskFailure,
    gather,
    n_workers,
    register_engine,
    worker_engine,
)
from solvane.distributed.parts import Part, batches, plan_parts
from solvane.distributed.validity import NO_CLUSTER, InvalidRow, check_batch, route_or_locate
from solvane.errors import InputError
from solvane.output import (
    StagedFolder,
    cannot_write,
    check_apart,
    check_side_file,
    write_file,
)
from solvane.output.refusals import reason

if TYPE_CHECKING:
    from distributed import Client

# Parts of the output directory written by route_parquet.
PART_NAME = "part-{:05d}.parquet"


@dataclasses.dataclass(frozen=True)
class RoutedLog:
    """What :func:`route_parquet` wrote: the part files in row order, the rows routed, and
    the rows left out as invalid (listed in ``invalid_rows`` when that was asked for)."""

    parts: list[str]
    n_rows: int
    n_invalid: int = 0
    invalid_rows: str | None = None


@dataclasses.dataclass(frozen=True)
class _Routed:
    n_rows: int
    invalid: list[InvalidRow]


class _WriteFailed(Exception):
    pass


def _route_part(plugin_name: str, part: Part, out_path: str, output_name: str,
                cost_bias: float, models: Sequence[str], alternatives: int,
                skip_invalid: bool, stop_marker: str) -> _Routed | TaskFailure:
    if os.path.exists(stop_marker):
        return TaskFailure("stopped: another part failed")
    try:
        return _route_rows(plugin_name, part, out_path, cost_bias, models, alternatives,
                           skip_invalid, stop_marker)
    except _WriteFailed as error:
        return TaskFailure(str(cannot_write(output_name, str(error))))
    except InputError as error:
        return TaskFailure(str(error))
    except (OSError, ValueError) as error:
        return TaskFailure(f"{part.path}: cannot be read as Parquet: {error}")


def _route_rows(plugin_name: str, part: Part, out_path: str, cost_bias: float,
                models: Sequence[str], alternatives: int, skip_invalid: bool,
                stop_marker: str) -> _Routed | TaskFailure:
    import pyarrow as pa

    plugin = worker_engine(plugin_name)
    engine = plugin.engine
    assert engine is not None
    model_ids = engine.get_supported_models()
    tables: _PartWriter = _PartWriter(out_path)
    invalid: list[InvalidRow] = []
    routed = 0
    try:
        for group, first, batch in batches(part, ("prompt_id", "embedding")):
            if os.path.exists(stop_marker):
                return TaskFailure("stopped: another part failed")
            checked = check_batch(batch, dim=engine.embedding_dim, dtype=engine.dtype,
                                  normalization=plugin.normalization, path=part.path,
                                  row_group=group, first_row=first, id_column="prompt_id")
            if checked.invalid and not skip_invalid:
                return TaskFailure(str(checked.invalid[0].error()))
            columns, refused = route_or_locate(engine, checked.rows, cost_bias, models,
                                               alternatives)
            positions = np.flatnonzero(checked.valid)
            ids = batch.column("prompt_id")
            unplaced = [InvalidRow(part.path, group, first + int(i), ids[int(i)].as_py(),
                                   "embedding", NO_CLUSTER) for i in positions[refused]]
            if unplaced and not skip_invalid:
                return TaskFailure(str(unplaced[0].error()))
            invalid += sorted(checked.invalid + unplaced, key=lambda r: r.row)
            positions = positions[~refused]
            tables.write(routes_table(columns, model_ids,
                                      prompt_ids=ids.take(pa.array(positions))))
            routed += len(positions)
        if routed == 0:
            # A part whose rows were all left out is still a file, so the folder holds one
            # part per task and reads as one table.
            empty = engine.route_batch_arrays(np.zeros((0, engine.embedding_dim), engine.dtype),
                                              cost_bias, list(models), alternatives)
            tables.write(routes_table(empty, model_ids, prompt_ids=pa.array(
                [], type=_prompt_id_type(part))))
    finally:
        tables.close()
    return _Routed(routed, invalid)


def _prompt_id_type(part: Part) -> Any:
    import pyarrow.parquet as pq

    return pq.read_schema(part.path).field("prompt_id").type


class _PartWriter:
    """One part file, opened at the first table; an OSError writing it is a _WriteFailed."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.writer: Any = None

    def write(self, table: Any) -> None:
        import pyarrow.parquet as pq

        try:
            if self.writer is None:
                self.writer = pq.ParquetWriter(self.path, table.schema)
            self.writer.write_table(table)
        except OSError as error:
            raise _WriteFailed(reason(error)) from None

    def close(self) -> None:
        if self.writer is not None:
            writer, self.writer = self.writer, None
            try:
                writer.close()
            except OSError as error:
                raise _WriteFailed(reason(error)) from None


def route_parquet(
    checkpoint: ext.SolvaneCheckpoint | str | os.PathLike[str],
    source: str | os.PathLike[str],
    output: str | os.PathLike[str],
    client: Client,
    *,
    cost_bias: float = 0.5,
    models: Sequence[str] = (),
    alternatives: int = 0,
    rows_per_part: int | None = None,
    overwrite: bool = False,
    invalid_rows: str | os.PathLike[str] | None = None,
    show_progress: bool = False,
) -> RoutedLog:
    """Routes every prompt of a Parquet log on the cluster and writes the routes as Parquet.

    ``checkpoint``: a checkpoint, or the path of a checkpoint file that every worker can read.
    ``source``: a Parquet file or a directory of them, with ``prompt_id`` and ``embedding``.
    ``output``: a directory that receives one part file per task, ``part-00000.parquet`` on,
    whose rows in name order are the input's rows in order (files in name order): the columns
    of :func:`solvane.arrow.routes_table` with the prompt ids. It appears only when every part
    is written; one that holds files is refused unless ``overwrite``, which replaces it.
    ``rows_per_part``: rows per task, in whole row groups (default: planned from the number of
    workers, see :func:`plan_parts`).
    ``invalid_rows``: None stops at the first row that cannot be routed (InputError naming its
    file, row group and row); a ``.jsonl`` path routes the other rows and writes one line per
    row left out there: ``prompt_id``, ``file``, ``row_group``, ``row``, ``column``, ``reason``.

    Raises ValueError for a non-finite ``cost_bias``, an unknown model id or a negative
    ``alternatives``, and InputError for unusable input or output, all before any task runs.
    """
    cost_bias = finite_cost_bias(cost_bias)
    if isinstance(alternatives, bool) or not isinstance(alternatives, int) or alternatives < 0:
        raise ValueError(f"alternatives must be an integer >= 0, got {alternatives!r}")
    path = None if isinstance(checkpoint, ext.SolvaneCheckpoint) else os.fspath(checkpoint)
    loaded = checkpoint if isinstance(checkpoint, ext.SolvaneCheckpoint) else read_checkpoint(
        checkpoint)  # a bad file is refused here, not on every worker
    check_model_ids([m.model_id for m in loaded.models], models)
    check_apart(output, [source, path], argument="output")
    if invalid_rows is not None:
        check_side_file(invalid_rows, [source, path], output, argument="invalid_rows")
    dim = engine_for(loaded).embedding_dim
    # No prompt has more alternatives than candidates after the first; a larger number
    # would only make every batch allocate columns of padding.
    alternatives = min(alternatives, max(0, len(set(models) or loaded.models) - 1))
    parts = plan_parts(source, rows_per_part=rows_per_part, n_workers=n_workers(client),
                       columns=("prompt_id", "embedding"), dim=dim)
    with StagedFolder(output, overwrite=overwrite) as staged:
        plugin_name = register_engine(client, loaded if path is None else path)
        futures = [
            client.submit(_route_part, plugin_name, part, os.fspath(staged.path / PART_NAME.format(i)),
                          os.fspath(output), cost_bias, list(models), alternatives,
                          invalid_rows is not None, os.fspath(staged.stop_marker), pure=False)
            for i, part in enumerate(parts)
        ]
        # When one part fails, the others stop writing before the folder is removed.
        outcomes: list[_Routed] = gather(client, futures, "routing", show_progress,
                                         stop=staged.stop)
        invalid = [row for outcome in outcomes for row in outcome.invalid]
        try:
            if invalid_rows is not None:
                write_file(invalid_rows, lambda temporary: _write_invalid(temporary, invalid))
            staged.commit()
        except OSError as error:
            raise cannot_write(error.filename or output, error) from None
    paths = [os.fspath(Path(output) / PART_NAME.format(i)) for i in range(len(parts))]
    return RoutedLog(paths, sum(o.n_rows for o in outcomes), len(invalid),
                     None if invalid_rows is None else os.fspath(invalid_rows))


def _write_invalid(path: str, rows: Sequence[InvalidRow]) -> None:
    with open(path, "w", encoding="utf-8") as file:
        for row in rows:
            # Ids of other types (bytes, dates) are written as their text.
            file.write(json.dumps(row.record(), default=str) + "\n")
