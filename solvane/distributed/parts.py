"""Planning a Parquet input into tasks of whole row groups, and reading a task's rows.

A row group is the smallest piece of a Parquet file that can be read alone, so it is the
unit of work: a part is one or more consecutive row groups of one file. Parts are sized so
that every worker gets several (``PARTS_PER_WORKER``), which keeps all workers busy while
the last parts finish, and no part holds much more than ``MAX_PART_ROWS`` rows, which bounds
a task's memory and time. A row group larger than that is a part of its own.
"""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

from solvane.errors import InputError

# Rows routed per engine call inside a task: large enough that the call's fixed cost vanishes,
# small enough that a task's memory stays a few tens of MB whatever the row group size.
BATCH_ROWS = 65_536
# The largest part planned from several row groups.
MAX_PART_ROWS = 4 * BATCH_ROWS
# Parts planned per worker when the row groups allow: the scheduler hands a free worker the
# next part, so a few per worker even out workers of unequal speed.
PARTS_PER_WORKER = 4


@dataclasses.dataclass(frozen=True)
class Part:
    """One task's share of the input: row groups of one Parquet file, and the index of the
    part's first row among all rows of the input (files in name order)."""

    path: str
    row_groups: tuple[int, ...]
    first_row: int
    n_rows: int


def plan_parts(
    source: str | os.PathLike[str],
    *,
    rows_per_part: int | None = None,
    n_workers: int = 1,
    columns: Sequence[str] = (),
    dim: int | None = None,
) -> list[Part]:
    """The input's Parquet files in name order, cut into parts of whole row groups.

    A part holds about ``rows_per_part`` rows; by default that is the input's rows shared
    out into ``PARTS_PER_WORKER`` parts per worker, at most ``MAX_PART_ROWS``. Refused before
    any work (InputError naming the file): a missing input, a folder without Parquet files, a
    file that is not Parquet, a file without one of ``columns``, and an ``embedding`` column
    that holds no lists of numbers or lists of another length than ``dim`` (the first row of
    the first file, or every file whose lists have a fixed size).
    """
    import pyarrow.parquet as pq

    files = parquet_files(source)
    groups: list[tuple[str, list[int]]] = []
    for index, path in enumerate(files):
        try:
            reader = pq.ParquetFile(path)
        except (OSError, ValueError) as error:
            raise InputError(f"cannot be read as Parquet: {error}",
                             source=os.fspath(path)) from error
        _check_schema(reader, os.fspath(path), columns, dim, first_file=index == 0)
        metadata = reader.metadata
        groups.append((os.fspath(path), [metadata.row_group(g).num_rows
                                          for g in range(metadata.num_row_groups)]))
    if rows_per_part is None:
        total = sum(sum(sizes) for _, sizes in groups)
        rows_per_part = min(MAX_PART_ROWS,
                            math.ceil(total / (PARTS_PER_WORKER * max(1, n_workers))))
    return _cut(groups, max(1, rows_per_part))


def parquet_files(source: str | os.PathLike[str]) -> list[Path]:
    """The file, or the folder's ``.parquet`` files at any depth in name order; InputError
    for a missing input or a folder without any."""
    root = Path(source)
    if not root.exists():
        raise InputError("no such file or directory", source=os.fspath(source))
    files = sorted(root.rglob("*.parquet")) if root.is_dir() else [root]
    if not files:
        raise InputError("holds no .parquet files", source=os.fspath(source))
    return files


def first_width(path: str | os.PathLike[str]) -> int | None:
    """The length of the first row's embedding list (None for no rows or a null first row)."""
    import pyarrow.parquet as pq

    try:
        reader = pq.ParquetFile(path)
        if "embedding" not in reader.schema_arrow.names or not reader.metadata.num_rows:
            return None
        first = next(reader.iter_batches(batch_size=1, columns=["embedding"]))
    except (OSError, ValueError) as error:
        raise InputError(f"cannot be read as Parquet: {error}", source=os.fspath(path)) from error
    value = first.column(0)[0].values
    return None if value is None else len(value)


def _cut(groups: list[tuple[str, list[int]]], rows_per_part: int) -> list[Part]:
    parts: list[Part] = []
    first_row = 0
    for path, sizes in groups:
        chosen: list[int] = []
        n_rows = 0
        for group, size in enumerate(sizes):
            chosen.append(group)
            n_rows += size
            if n_rows >= rows_per_part or group == len(sizes) - 1:
                parts.append(Part(path, tuple(chosen), first_row, n_rows))
                first_row += n_rows
                chosen, n_rows = [], 0
    return parts


def _check_schema(reader: Any, path: str, columns: Sequence[str], dim: int | None, *,
                  first_file: bool) -> None:
    import pyarrow as pa

    schema = reader.schema_arrow
    for column in columns:
        if column not in schema.names:
            raise InputError(f"has no column {column!r} (found: {', '.join(schema.names)})",
                             source=path, column=column)
    if "embedding" not in columns:
        return
    kind = schema.field("embedding").type
    is_list = (pa.types.is_list(kind) or pa.types.is_large_list(kind)
               or pa.types.is_fixed_size_list(kind))
    if not is_list or not (pa.types.is_floating(kind.value_type)
                           or pa.types.is_integer(kind.value_type)):
        raise InputError(f"must hold lists of numbers, not {kind}", source=path,
                         column="embedding")
    if dim is None:
        return
    width = kind.list_size if pa.types.is_fixed_size_list(kind) else None
    if width is None and first_file:
        # One row tells whether the log was embedded for this checkpoint at all; the others
        # are checked row by row where they are read.
        width = first_width(path)
    if width is not None and width != dim:
        raise InputError(f"embeddings have {width} dimensions, the checkpoint {dim}",
                         source=path, column="embedding")


def batches(part: Part, columns: Sequence[str]) -> Iterator[tuple[int, int, Any]]:
    """The part's rows in record batches of at most BATCH_ROWS, each with its row group and
    its first row's number in the file (from 1, as the table readers count)."""
    import pyarrow.parquet as pq

    reader = pq.ParquetFile(part.path)
    missing = [c for c in columns if c not in reader.schema_arrow.names]
    if missing:
        raise InputError(f"has no column {missing[0]!r}", source=part.path, column=missing[0])
    first = 1 + sum(reader.metadata.row_group(g).num_rows for g in range(part.row_groups[0]))
    for group in part.row_groups:
        for batch in reader.iter_batches(BATCH_ROWS, row_groups=[group], columns=list(columns)):
            yield group, first, batch
            first += batch.num_rows
