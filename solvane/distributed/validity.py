"""Finding, row by row, what the engine would refuse or route wrongly, before it routes.

The engine refuses a whole batch for one row it cannot place ("no valid cluster"), and
routes an all-zero row of an l2 checkpoint as if it pointed somewhere. A log of millions of
rows should neither fail for one row with no word of where it is, nor hide it: each bad row
is named by file, row group and row, and the caller decides whether to stop there or to
route the others and list the bad ones.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from solvane.errors import InputError
from solvane.normalization import normalize

NO_PROMPT_ID = "has no prompt_id"
NO_EMBEDDING = "has no embedding"
NULL_VALUE = "embedding holds a null value"
NOT_FINITE = "embedding holds NaN or infinite values"
TOO_LARGE = "embedding holds values too large for {dtype}"
ALL_ZERO = "embedding is all zeros: l2 normalization has no direction to keep"
TOO_LONG = "embedding is too long to normalise in {dtype}"
NO_CLUSTER = "the engine finds no cluster for this embedding (every distance overflows)"


@dataclasses.dataclass(frozen=True)
class InvalidRow:
    """One row that cannot be routed: where it is (row from 1 in its file, row group as
    Parquet numbers them, from 0), its prompt id (None when missing) and why."""

    path: str
    row_group: int
    row: int
    prompt_id: Any
    column: str
    reason: str

    def error(self) -> InputError:
        return InputError(self.reason, source=f"{self.path}, row group {self.row_group}",
                          row=self.row, column=self.column)

    def record(self) -> dict[str, Any]:
        """The row as one line of the side file of skipped rows."""
        return {"prompt_id": self.prompt_id, "file": self.path, "row_group": self.row_group,
                "row": self.row, "column": self.column, "reason": self.reason}


@dataclasses.dataclass(frozen=True)
class CheckedBatch:
    """A batch's valid rows as the engine takes them (normalised, in its precision), which
    rows of the batch they are, and the others."""

    rows: npt.NDArray[Any]
    valid: npt.NDArray[np.bool_]
    invalid: list[InvalidRow]


def check_batch(batch: Any, *, dim: int, dtype: str, normalization: str, path: str,
                row_group: int, first_row: int, id_column: str | None) -> CheckedBatch:
    """Checks every row of a record batch with an ``embedding`` column (and ``id_column``)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    n = batch.num_rows
    reasons: list[tuple[npt.NDArray[np.bool_], str, str]] = []
    bad = np.zeros(n, dtype=bool)

    def mark(mask: npt.NDArray[np.bool_], column: str, reason: str) -> None:
        new = mask & ~bad
        if new.any():
            reasons.append((new, column, reason))
            bad[new] = True

    if id_column is not None:
        mark(np.asarray(batch.column(id_column).is_null(), dtype=bool), id_column, NO_PROMPT_ID)
    column = batch.column("embedding")
    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    mark(np.asarray(column.is_null(), dtype=bool), "embedding", NO_EMBEDDING)
    lengths = np.asarray(pc.fill_null(pc.list_value_length(column), dim), dtype=np.int64)
    for width in np.unique(lengths[(lengths != dim) & ~bad]):
        mark(lengths == width, "embedding", f"embedding has {width} values, the checkpoint {dim}")
    kept = np.flatnonzero(~bad)
    if len(kept) < n:
        column = column.take(pa.array(kept))
    values = pc.list_flatten(column)
    raw = np.asarray(values.to_numpy(zero_copy_only=False)).reshape(len(kept), dim)
    if values.null_count:
        nulls = np.asarray(values.is_null(), dtype=bool).reshape(len(kept), dim).any(axis=1)
        mark(_spread(nulls, kept, n), "embedding", NULL_VALUE)
    with np.errstate(over="ignore", invalid="ignore"):
        # A row sum is not finite when a value is not; a finite sum clears the row in one
        # pass, and only the rows it flags are looked at value by value.
        not_finite = _rows_not_finite(raw)
        mark(_spread(not_finite, kept, n), "embedding", NOT_FINITE)
        rows = normalize(raw, normalization, dtype)
        if rows.dtype.itemsize < raw.dtype.itemsize:
            mark(_spread(_rows_not_finite(rows) & ~not_finite, kept, n), "embedding",
                 TOO_LARGE.format(dtype=dtype))
        if normalization == "l2":
            # l2 leaves a zero row zero, and a row whose length overflows becomes zeros too.
            flat = np.flatnonzero(~rows.any(axis=1) & ~bad[kept])
            zero = raw[flat].any(axis=1)
            mark(_spread(np.isin(np.arange(len(kept)), flat[~zero]), kept, n), "embedding",
                 ALL_ZERO)
            mark(_spread(np.isin(np.arange(len(kept)), flat[zero]), kept, n), "embedding",
                 TOO_LONG.format(dtype=dtype))
    valid = ~bad
    ids = batch.column(id_column) if id_column is not None else None
    invalid = [InvalidRow(path, row_group, first_row + int(i),
                          None if ids is None else ids[int(i)].as_py(), column_name, reason)
               for mask, column_name, reason in reasons for i in np.flatnonzero(mask)]
    invalid.sort(key=lambda r: r.row)
    keep = valid[kept]
    return CheckedBatch(rows if keep.all() else np.ascontiguousarray(rows[keep]), valid, invalid)


def _rows_not_finite(matrix: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """Rows holding NaN or an infinity (integer rows never do)."""
    if not np.issubdtype(matrix.dtype, np.floating):
        return np.zeros(len(matrix), dtype=bool)
    flagged = np.flatnonzero(~np.isfinite(matrix.sum(axis=1)))
    result = np.zeros(len(matrix), dtype=bool)
    result[flagged] = ~np.isfinite(matrix[flagged]).all(axis=1)
    return result


def _spread(mask: Any, kept: npt.NDArray[np.int64], n: int) -> npt.NDArray[np.bool_]:
    """A mask over the kept rows as a mask over all ``n`` rows of the batch."""
    full = np.zeros(n, dtype=bool)
    full[kept[mask]] = True
    return full


def route_or_locate(engine: Any, rows: npt.NDArray[Any], cost_bias: float, models: Sequence[str],
                    alternatives: int) -> tuple[dict[str, npt.NDArray[Any]], npt.NDArray[np.bool_]]:
    """The engine's columns for the rows it can place, and a mask of those it cannot.

    Rows that pass every check above are placed unless their distances overflow the engine's
    precision; only then, rarely, are the rows tried one at a time to find which.
    """
    try:
        return engine.route_batch_arrays(rows, cost_bias, list(models), alternatives), \
            np.zeros(len(rows), dtype=bool)
    except RuntimeError:
        refused = np.zeros(len(rows), dtype=bool)
        for i, row in enumerate(rows):
            try:
                engine.route(row, cost_bias, list(models))
            except RuntimeError:
                refused[i] = True
        kept = np.ascontiguousarray(rows[~refused])
        return engine.route_batch_arrays(kept, cost_bias, list(models), alternatives), refused
