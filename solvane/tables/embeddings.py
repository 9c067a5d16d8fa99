"""Reading prompt embeddings: a ``.npy`` array, or a Parquet or JSON Lines table with
``prompt_id`` and ``embedding``.

A ``.npy`` holds no ids: those of its rows come from the record ``solvane embed`` writes
beside it (``FILE.npy.json``), or, without one, are the row numbers (row i = prompt id i).
"""

from __future__ import annotations

import dataclasses
import os
from pathlib import Path

import numpy as np

from solvane.errors import InputError
from solvane.tables.columns import (
    FloatArray,
    as_float_matrix,
    check_directions,
    check_finite_rows,
    check_unique,
    checked_suffix,
    first_true,
    id_list,
    read_table,
    require_columns,
)

EMBEDDING_SUFFIXES = (".npy", ".parquet", ".jsonl")


@dataclasses.dataclass(frozen=True)
class Embeddings:
    """Prompt embeddings read from a file: row i of ``matrix`` belongs to ``prompt_ids[i]``.

    ``prompt_ids`` are strings: the file's own ids, those of a ``.npy`` file's record, or
    the row numbers of a ``.npy`` file without one (``ids_are_row_numbers``).
    ``matrix`` keeps float32 values as float32 (half the memory of a large log); other numbers
    become float64.
    """

    prompt_ids: list[str]
    matrix: FloatArray
    source: str
    ids_are_row_numbers: bool = False

    def __len__(self) -> int:
        return len(self.prompt_ids)

    @property
    def first_row(self) -> int:
        """The file's number of row 0 of ``matrix``: 0 in a ``.npy``, 1 (its line or table
        row) in a table."""
        return 0 if Path(self.source).suffix.lower() == ".npy" else 1

    def no_embedding_for(self, prompt_id: str) -> str:
        """The refusal of a prompt id these embeddings lack, saying where their ids came from
        when the file has no column of them."""
        message = f"prompt id {prompt_id!r} has no embedding in {self.source}"
        record = Path(self.source).name + ".json"
        if self.ids_are_row_numbers:
            return (f"{message} (a .npy without a record {record} beside it: its prompt ids "
                    f"are its row numbers, 0 to {len(self) - 1})")
        if Path(self.source).suffix.lower() == ".npy":
            return f"{message} (its record {record} lists the prompts embedded)"
        return message

    def check_directions(self) -> None:
        """Refuses an all-zero embedding (it has no direction to normalise), naming the file
        and the row numbered as every other refusal of this file."""
        check_directions(self.matrix, self.source, first_row=self.first_row)


def read_embeddings(path: str | os.PathLike[str]) -> Embeddings:
    """Reads and checks prompt embeddings from ``.npy``, Parquet or JSON Lines.

    Refused: a missing column, a missing or duplicate prompt id, rows of different lengths,
    an empty file, and NaN or infinite values.
    """
    source = os.fspath(path)
    suffix = checked_suffix(path, EMBEDDING_SUFFIXES, "an embeddings file")
    if suffix == ".npy":
        try:
            array = np.load(source, allow_pickle=False)
        except (OSError, ValueError) as error:
            raise InputError(f"cannot read: {error}", source=source) from error
        if array.ndim != 2 or not (np.issubdtype(array.dtype, np.floating)
                                   or np.issubdtype(array.dtype, np.integer)):
            raise InputError(
                f"must hold a 2-D array of numbers, found {array.ndim}-D {array.dtype}",
                source=source,
            )
        matrix = as_float_matrix(array)
        check_finite_rows(matrix, source, first_row=0)
        prompt_ids = _npy_prompt_ids(source, matrix.shape[0])
        by_row = prompt_ids is None
        if prompt_ids is None:
            prompt_ids = [str(i) for i in range(matrix.shape[0])]
    else:
        matrix, prompt_ids = _embedding_table(path, suffix)
        by_row = False
    if matrix.shape[0] == 0 or matrix.shape[1] == 0:
        raise InputError(f"holds no embeddings (shape {matrix.shape})", source=source)
    return Embeddings(prompt_ids, matrix, source, ids_are_row_numbers=by_row)


def _npy_prompt_ids(source: str, n_rows: int) -> list[str] | None:
    """The ids the record beside a ``.npy`` lists, checked against its rows."""
    from solvane.embedding.record import npy_prompt_ids, sidecar_path

    prompt_ids = npy_prompt_ids(source)
    if prompt_ids is None:
        return None
    sidecar = os.fspath(sidecar_path(source))
    if len(prompt_ids) != n_rows:
        raise InputError(f"holds {n_rows} rows but its record {sidecar} lists {len(prompt_ids)} "
                         "prompt ids: the two were not written together; embed the prompts "
                         "again", source=source)
    check_unique(prompt_ids, sidecar, "prompt_ids", "prompt id", first_row=0)
    return prompt_ids


def _embedding_table(
    path: str | os.PathLike[str], suffix: str
) -> tuple[FloatArray, list[str]]:
    import pyarrow as pa
    import pyarrow.compute as pc

    source = os.fspath(path)
    table = read_table(path, suffix)
    require_columns(table, ("prompt_id", "embedding"), source)
    prompt_ids = id_list(table, "prompt_id", source)
    check_unique(prompt_ids, source, "prompt_id", "prompt id")
    column = table.column("embedding").combine_chunks()
    if not (pa.types.is_list(column.type) or pa.types.is_large_list(column.type)
            or pa.types.is_fixed_size_list(column.type)) or not (
        pa.types.is_floating(column.type.value_type) or pa.types.is_integer(column.type.value_type)
    ):
        raise InputError(
            f"values must be lists of numbers, found {column.type}",
            source=source, column="embedding",
        )
    lengths = np.asarray(pc.fill_null(pc.list_value_length(column), -1))
    if len(lengths) == 0:
        return np.zeros((0, 0)), prompt_ids
    bad = first_true(lengths != lengths[0])
    if bad is not None or lengths[0] < 0:
        row = bad if bad is not None else 0
        found = "no list" if lengths[row] < 0 else f"{lengths[row]} values"
        raise InputError(
            f"embedding has {found}, row 1 has {lengths[0]}",
            source=source, row=row + 1, column="embedding",
        )
    flat = pc.list_flatten(column)
    if flat.null_count:
        nulls = np.asarray(flat.is_null()).reshape(len(lengths), -1).any(axis=1)
        raise InputError(
            "embedding holds a missing value",
            source=source, row=int(np.argmax(nulls)) + 1, column="embedding",
        )
    matrix = as_float_matrix(flat.to_numpy()).reshape(len(lengths), int(lengths[0]))
    check_finite_rows(matrix, source, first_row=1)
    return matrix, prompt_ids
