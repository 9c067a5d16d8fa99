"""Planning a Parquet input into tasks of whole row groups, and reading a task's rows."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy.typing as npt

from solvane.arrow import embedding_matrix
from solvane.errors import InputError
from solvane.normalization import normalize

if TYPE_CHECKING:
    from solvane.distributed.cluster import EnginePlugin

# Rows routed per engine call inside a task: large enough that the call's fixed cost vanishes,
# small enough that a task's memory stays a few tens of MB whatever the row group size.
BATCH_ROWS = 65_536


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


def batches(part: Part, columns: Sequence[str]) -> Iterator[tuple[int, Any]]:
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


def engine_rows(plugin: EnginePlugin, batch: Any, part: Part, first: int) -> npt.NDArray[Any]:
    """The batch's embeddings as the engine takes them: normalised as the checkpoint says, in
    the engine's precision."""
    assert plugin.engine is not None
    matrix = embedding_matrix(batch.column("embedding"), source=part.path, first_row=first,
                              dtype=plugin.engine.dtype)
    if matrix.shape[1] != plugin.engine.embedding_dim:
        raise InputError(f"embeddings have {matrix.shape[1]} dimensions, the checkpoint "
                         f"{plugin.engine.embedding_dim}", source=part.path, column="embedding")
    return normalize(matrix, plugin.normalization, plugin.engine.dtype)
