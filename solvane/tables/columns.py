"""What every table reader shares: the file suffix, reading a file into an Arrow table, and
checking its id and number columns, each refusal one InputError naming file, row and column."""

from __future__ import annotations

import json
import os
import re
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from solvane.errors import InputError

if TYPE_CHECKING:
    import pyarrow as pa


FloatArray = npt.NDArray[np.floating[Any]]


def as_float_matrix(values: npt.ArrayLike) -> FloatArray:
    """The values as a float32 array when they are float32 already, else as float64."""
    array = np.asarray(values)
    if array.dtype in (np.float32, np.float64):
        return array
    return np.asarray(array, dtype=np.float64)


def checked_suffix(path: str | os.PathLike[str], allowed: Sequence[str], what: str) -> str:
    suffix = Path(path).suffix.lower()
    if suffix not in allowed:
        raise InputError(
            f"{what} must be one of {', '.join(allowed)}, not {suffix or 'a name without suffix'}",
            source=os.fspath(path),
        )
    return suffix


def read_table(path: str | os.PathLike[str], suffix: str) -> pa.Table:
    """The file as an Arrow table; any reading failure becomes one InputError line."""
    import pyarrow as pa
    import pyarrow.csv
    import pyarrow.json
    import pyarrow.parquet

    source = os.fspath(path)
    try:
        if suffix == ".parquet":
            return pyarrow.parquet.read_table(source)
        if suffix == ".csv":
            # Ids stay text even when they look like numbers, so "007" keeps its zeros.
            options = pyarrow.csv.ConvertOptions(
                column_types={"prompt_id": pa.string(), "model_id": pa.string()}
            )
            return pyarrow.csv.read_csv(source, convert_options=options)
        if suffix == ".jsonl":
            return _read_json_lines(source)
        # A JSON document: a list of objects, one per row.
        with open(source, encoding="utf-8") as file:
            rows = json.load(file)
        if not isinstance(rows, list) or not all(isinstance(row, dict) for row in rows):
            raise InputError("must hold a JSON list of objects, one per row", source=source)
        return pa.Table.from_pylist(rows)
    except InputError:
        raise
    except (OSError, ValueError, pa.ArrowException) as error:
        reason = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        raise InputError(f"cannot read: {reason}", source=source) from error


# A line holding nothing but blanks, followed by more content.
_BLANK_LINE = re.compile(rb"^[ \t\r]*\n", re.MULTILINE)
# Where Arrow's JSON reader names the row it stopped at (counted from 0 within its block).
_ARROW_ROW = re.compile(r"\s*in row (\d+)$")


def _read_json_lines(source: str) -> pa.Table:
    """A JSON Lines file as an Arrow table, every refusal naming the line (from 1).

    Arrow skips blank lines and counts rows within blocks of the file, so neither its row
    numbers nor a row number counted past a blank line would be a line of the file: a blank
    line between rows is refused, and on an error the file is read again as one block.
    """
    import pyarrow as pa
    import pyarrow.json

    with open(source, "rb") as file:
        data = file.read()
    blank = _BLANK_LINE.search(data.rstrip())
    if blank is not None:
        raise InputError("blank line (JSON Lines holds one JSON object per line)", source=source,
                         row=data.count(b"\n", 0, blank.start()) + 1)
    try:
        return pyarrow.json.read_json(pa.BufferReader(data))
    except pa.ArrowInvalid:
        whole = pyarrow.json.ReadOptions(block_size=min(len(data) + 1, 2**31 - 1))
        try:
            return pyarrow.json.read_json(pa.BufferReader(data), read_options=whole)
        except pa.ArrowInvalid as error:
            reason = str(error).strip().splitlines()[0]
            row = _ARROW_ROW.search(reason)
            if row is None:
                raise
            raise InputError(f"cannot read: {reason[:row.start()]}", source=source,
                             row=int(row.group(1)) + 1) from error


def _refuse_first_text(values: list[str | None], column: str, source: str) -> None:
    """Names the first row of a text column that is no number (a CSV reader makes the whole
    column text for one such value)."""
    for row, value in enumerate(values, start=1):
        if value is None:
            continue
        try:
            float(value)
        except ValueError:
            raise InputError(f"must be a number, got {value!r}", source=source, row=row,
                             column=column) from None


def require_rows(table: pa.Table, source: str) -> None:
    """Refuses a table without rows (a header alone), before its empty columns, typed as
    nothing, are mistaken for columns of the wrong type."""
    if table.num_rows == 0:
        raise InputError("holds no rows", source=source)


def require_columns(table: pa.Table, columns: Sequence[str], source: str) -> None:
    for column in columns:
        if column not in table.column_names:
            found = ", ".join(table.column_names) or "none"
            raise InputError(f"missing column (found: {found})", source=source, column=column)


def first_true(mask: npt.NDArray[np.bool_]) -> int | None:
    hits = np.flatnonzero(mask)
    return int(hits[0]) if hits.size else None


def id_list(table: pa.Table, column: str, source: str) -> list[str]:
    """A column of ids (integers or strings, none missing or empty) as strings."""
    ids: list[str] = id_column(table, column, source).to_pylist()
    return ids


def id_column(table: pa.Table, column: str, source: str) -> pa.Array:
    """A column of ids (integers or strings, none missing or empty) as an Arrow string array."""
    import pyarrow as pa
    import pyarrow.compute as pc

    values = table.column(column)
    if not (pa.types.is_integer(values.type) or pa.types.is_string(values.type)
            or pa.types.is_large_string(values.type)):
        raise InputError(
            f"ids must be integers or strings, found {values.type}", source=source, column=column
        )
    row = first_true(np.asarray(values.is_null()))
    if row is not None:
        raise InputError("missing id", source=source, row=row + 1, column=column)
    ids = pc.cast(values, pa.string()).combine_chunks()
    row = first_true(np.asarray(pc.equal(pc.utf8_length(ids), 0)))
    if row is not None:
        raise InputError("empty id", source=source, row=row + 1, column=column)
    return ids


def number_column(table: pa.Table, column: str, source: str) -> npt.NDArray[np.float64]:
    """A numeric column as float64; a missing value or a non-number is refused."""
    import pyarrow as pa

    values = table.column(column)
    if not (pa.types.is_integer(values.type) or pa.types.is_floating(values.type)):
        if pa.types.is_string(values.type) or pa.types.is_large_string(values.type):
            _refuse_first_text(values.to_pylist(), column, source)
        raise InputError(
            f"values must be numbers, found {values.type}", source=source, column=column
        )
    row = first_true(np.asarray(values.is_null()))
    if row is not None:
        raise InputError("missing value", source=source, row=row + 1, column=column)
    return np.asarray(values.to_numpy(), dtype=np.float64)


def check_unique(
    ids: Sequence[str], source: str, column: str, what: str, *, first_row: int = 1
) -> None:
    seen: dict[str, int] = {}
    for row, value in enumerate(ids, start=first_row):
        if value in seen:
            raise InputError(
                f"duplicate {what} {value!r} (first at row {seen[value]})",
                source=source, row=row, column=column,
            )
        seen[value] = row


def check_finite_rows(matrix: npt.NDArray[Any], source: str, *, first_row: int) -> None:
    refuse_embedding_row(~np.isfinite(matrix).all(axis=1), "embedding holds NaN or infinite "
                         "values", source, first_row=first_row)


def check_directions(matrix: npt.NDArray[Any], source: str, *, first_row: int) -> None:
    """Refuses an all-zero embedding: it has no direction to normalise to unit length."""
    refuse_embedding_row(~np.asarray(matrix.any(axis=1)), "an all-zero embedding has no "
                         "direction to normalise", source, first_row=first_row)


def refuse_embedding_row(bad: npt.NDArray[np.bool_], message: str, source: str, *,
                         first_row: int) -> None:
    """Refuses the first ``bad`` row: rows of a table counted from 1 (its column named), of
    an array or a ``.npy`` from 0 (the prompt ids)."""
    row = first_true(bad)
    if row is not None:
        raise InputError(message, source=source, row=row + first_row,
                         column="embedding" if first_row else None)
