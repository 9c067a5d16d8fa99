"""Reading and checking the input files: embeddings, outcomes and the model table.

Every reader checks its file completely before returning and refuses bad input with one
:class:`~solvane.errors.InputError` naming the file, the row and the column. Rows of table
files (Parquet, CSV, JSON Lines) are counted from 1 in file order, so row N of a JSON Lines
file is its line N; rows of a ``.npy`` file are counted from 0, as they are the prompt ids.

Formats:

- embeddings: ``.npy`` holding an (n, d) array, row i = prompt i; or a Parquet or JSON Lines
  table with the columns ``prompt_id`` (integers or strings) and ``embedding`` (a list of
  floats).
- outcomes, long form: Parquet, CSV or JSON Lines with ``prompt_id``, ``model_id`` and
  ``score`` (in [0, 1], 1 = right or best answer); one row per evaluated (prompt, model).
- models: CSV, JSON (a list of objects) or Parquet with ``model_id``, ``input_price`` and
  ``output_price`` (USD per 1M tokens).
"""

from __future__ import annotations

import dataclasses
import json
import os
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from solvane.checkpoints import Model
from solvane.errors import InputError

if TYPE_CHECKING:
    import pyarrow as pa

EMBEDDING_SUFFIXES = (".npy", ".parquet", ".jsonl")
OUTCOME_SUFFIXES = (".parquet", ".csv", ".jsonl")
MODEL_SUFFIXES = (".csv", ".json", ".parquet")
OUTCOME_COLUMNS = ("prompt_id", "model_id", "score")
MODEL_COLUMNS = ("model_id", "input_price", "output_price")
TOKEN_COLUMNS = ("prompt_id", "input_tokens", "output_tokens")


FloatArray = npt.NDArray[np.floating[Any]]


def as_float_matrix(values: npt.ArrayLike) -> FloatArray:
    """The values as a float32 array when they are float32 already, else as float64."""
    array = np.asarray(values)
    if array.dtype in (np.float32, np.float64):
        return array
    return np.asarray(array, dtype=np.float64)


@dataclasses.dataclass(frozen=True)
class Embeddings:
    """Prompt embeddings read from a file: row i of ``matrix`` belongs to ``prompt_ids[i]``.

    ``prompt_ids`` are strings: the row numbers of a ``.npy`` file, or the file's own ids.
    ``matrix`` keeps float32 values as float32 (half the memory of a large log); other numbers
    become float64.
    """

    prompt_ids: list[str]
    matrix: FloatArray
    source: str

    def __len__(self) -> int:
        return len(self.prompt_ids)


def _suffix(path: str | os.PathLike[str], allowed: Sequence[str], what: str) -> str:
    suffix = Path(path).suffix.lower()
    if suffix not in allowed:
        raise InputError(
            f"{what} must be one of {', '.join(allowed)}, not {suffix or 'a name without suffix'}",
            source=os.fspath(path),
        )
    return suffix


def _read_table(path: str | os.PathLike[str], suffix: str) -> pa.Table:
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
            return pyarrow.json.read_json(source)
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


def _require_columns(table: pa.Table, columns: Sequence[str], source: str) -> None:
    for column in columns:
        if column not in table.column_names:
            found = ", ".join(table.column_names) or "none"
            raise InputError(f"missing column (found: {found})", source=source, column=column)


def _first_true(mask: npt.NDArray[np.bool_]) -> int | None:
    hits = np.flatnonzero(mask)
    return int(hits[0]) if hits.size else None


def _ids(table: pa.Table, column: str, source: str) -> list[str]:
    """A column of ids (integers or strings, none missing or empty) as strings."""
    ids: list[str] = _id_column(table, column, source).to_pylist()
    return ids


def _id_column(table: pa.Table, column: str, source: str) -> pa.Array:
    """A column of ids (integers or strings, none missing or empty) as an Arrow string array."""
    import pyarrow as pa
    import pyarrow.compute as pc

    values = table.column(column)
    if not (pa.types.is_integer(values.type) or pa.types.is_string(values.type)
            or pa.types.is_large_string(values.type)):
        raise InputError(
            f"ids must be integers or strings, found {values.type}", source=source, column=column
        )
    row = _first_true(np.asarray(values.is_null()))
    if row is not None:
        raise InputError("missing id", source=source, row=row + 1, column=column)
    ids = pc.cast(values, pa.string()).combine_chunks()
    row = _first_true(np.asarray(pc.equal(pc.utf8_length(ids), 0)))
    if row is not None:
        raise InputError("empty id", source=source, row=row + 1, column=column)
    return ids


def _numbers(table: pa.Table, column: str, source: str) -> npt.NDArray[np.float64]:
    """A numeric column as float64; a missing value or a non-number is refused."""
    import pyarrow as pa

    values = table.column(column)
    if not (pa.types.is_integer(values.type) or pa.types.is_floating(values.type)):
        raise InputError(
            f"values must be numbers, found {values.type}", source=source, column=column
        )
    row = _first_true(np.asarray(values.is_null()))
    if row is not None:
        raise InputError("missing value", source=source, row=row + 1, column=column)
    return np.asarray(values.to_numpy(), dtype=np.float64)


def _check_unique(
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


def _check_finite_rows(matrix: npt.NDArray[Any], source: str, *, first_row: int) -> None:
    bad = ~np.isfinite(matrix).all(axis=1)
    row = _first_true(bad)
    if row is not None:
        raise InputError(
            "embedding holds NaN or infinite values",
            source=source, row=row + first_row, column="embedding" if first_row else None,
        )


def read_embeddings(path: str | os.PathLike[str]) -> Embeddings:
    """Reads and checks prompt embeddings from ``.npy``, Parquet or JSON Lines.

    Refused: a missing column, a missing or duplicate prompt id, rows of different lengths,
    an empty file, and NaN or infinite values.
    """
    source = os.fspath(path)
    suffix = _suffix(path, EMBEDDING_SUFFIXES, "an embeddings file")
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
        _check_finite_rows(matrix, source, first_row=0)
        prompt_ids = [str(i) for i in range(matrix.shape[0])]
    else:
        matrix, prompt_ids = _embedding_table(path, suffix)
    if matrix.shape[0] == 0 or matrix.shape[1] == 0:
        raise InputError(f"holds no embeddings (shape {matrix.shape})", source=source)
    return Embeddings(prompt_ids, matrix, source)


def _embedding_table(
    path: str | os.PathLike[str], suffix: str
) -> tuple[FloatArray, list[str]]:
    import pyarrow as pa
    import pyarrow.compute as pc

    source = os.fspath(path)
    table = _read_table(path, suffix)
    _require_columns(table, ("prompt_id", "embedding"), source)
    prompt_ids = _ids(table, "prompt_id", source)
    _check_unique(prompt_ids, source, "prompt_id", "prompt id")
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
    bad = _first_true(lengths != lengths[0])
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
    _check_finite_rows(matrix, source, first_row=1)
    return matrix, prompt_ids


def read_outcomes(path: str | os.PathLike[str]) -> pa.Table:
    """Reads and checks outcomes in long form from Parquet, CSV or JSON Lines.

    Returns a table with the columns ``prompt_id`` and ``model_id`` (strings) and ``score``
    (float64), in file order. Refused: a missing column, a missing or empty id, and a score
    that is missing, NaN or outside [0, 1].
    """
    import pyarrow as pa

    source = os.fspath(path)
    table = _read_table(path, _suffix(path, OUTCOME_SUFFIXES, "an outcomes file"))
    _require_columns(table, OUTCOME_COLUMNS, source)
    prompt_ids = _id_column(table, "prompt_id", source)
    model_ids = _id_column(table, "model_id", source)
    scores = _numbers(table, "score", source)
    row = _first_true(~((scores >= 0.0) & (scores <= 1.0)))  # NaN fails both comparisons
    if row is not None:
        raise InputError(
            f"score must be in [0, 1], got {scores[row]}", source=source, row=row + 1,
            column="score",
        )
    return pa.table({"prompt_id": prompt_ids, "model_id": model_ids, "score": scores})


def read_models(path: str | os.PathLike[str]) -> list[Model]:
    """Reads and checks the model table from CSV, JSON or Parquet.

    Refused: a missing column, a missing, empty or duplicate model id, and a price that is
    missing, negative or not finite.
    """
    source = os.fspath(path)
    table = _read_table(path, _suffix(path, MODEL_SUFFIXES, "a models file"))
    _require_columns(table, MODEL_COLUMNS, source)
    model_ids = _ids(table, "model_id", source)
    _check_unique(model_ids, source, "model_id", "model id")
    prices = {column: _numbers(table, column, source) for column in MODEL_COLUMNS[1:]}
    for column, values in prices.items():
        row = _first_true(~(np.isfinite(values) & (values >= 0)))
        if row is not None:
            raise InputError(
                f"price must be finite and >= 0, got {values[row]}",
                source=source, row=row + 1, column=column,
            )
    if not model_ids:
        raise InputError("holds no models", source=source)
    return [
        Model(model_id, float(prices["input_price"][i]), float(prices["output_price"][i]))
        for i, model_id in enumerate(model_ids)
    ]


def score_matrix(
    embeddings: Embeddings,
    outcomes: pa.Table,
    model_ids: Sequence[str],
    *,
    outcomes_source: str,
    models_source: str | None = None,
) -> npt.NDArray[np.float64]:
    """The (n, m) scores of the prompts (rows) and models (columns), NaN where not evaluated.

    Refused, naming the outcomes file and row: an outcome for a prompt id that has no
    embedding, or for a model id not in ``model_ids``, and a duplicate (prompt, model) pair;
    naming ``models_source`` (or the outcomes file): a model with no outcome at all.
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    prompt_index = np.asarray(
        pc.fill_null(pc.index_in(outcomes.column("prompt_id"), value_set=pa.array(
            embeddings.prompt_ids, pa.string())), -1)
    )
    row = _first_true(prompt_index < 0)
    if row is not None:
        prompt = outcomes.column("prompt_id")[row].as_py()
        raise InputError(
            f"prompt id {prompt!r} has no embedding in {embeddings.source}",
            source=outcomes_source, row=row + 1, column="prompt_id",
        )
    model_index = np.asarray(
        pc.fill_null(pc.index_in(outcomes.column("model_id"), value_set=pa.array(
            list(model_ids), pa.string())), -1)
    )
    row = _first_true(model_index < 0)
    if row is not None:
        model = outcomes.column("model_id")[row].as_py()
        where = f" in {models_source}" if models_source else ""
        raise InputError(
            f"model id {model!r} is not a known model{where}",
            source=outcomes_source, row=row + 1, column="model_id",
        )
    n, m = len(embeddings), len(model_ids)
    cells = prompt_index.astype(np.int64) * m + model_index
    order = np.argsort(cells, kind="stable")
    repeated = np.flatnonzero(np.diff(cells[order]) == 0)
    if repeated.size:
        row = int(order[repeated + 1].min())
        first = int(np.flatnonzero(cells == cells[row])[0])
        raise InputError(
            f"duplicate outcome for prompt {embeddings.prompt_ids[prompt_index[row]]!r} and "
            f"model {model_ids[model_index[row]]!r} (first at row {first + 1})",
            source=outcomes_source, row=row + 1, column="model_id",
        )
    counts = np.bincount(model_index, minlength=m)
    for j, count in enumerate(counts):
        if count == 0:
            raise InputError(
                f"model id {model_ids[j]!r} has no outcome in {outcomes_source}",
                source=models_source or outcomes_source,
                row=j + 1 if models_source else None, column="model_id",
            )
    scores = np.full((n, m), np.nan)
    scores.reshape(-1)[cells] = outcomes.column("score").to_numpy()
    return scores


def check_training_arrays(
    embeddings: npt.ArrayLike,
    scores: npt.ArrayLike,
    model_ids: Sequence[str],
    *,
    min_prompts: int = 1,
) -> tuple[FloatArray, npt.NDArray[np.float64]]:
    """Embeddings (n, d) (float32 kept, else float64) and scores (n, m) (float64), checked.

    Refused, naming the argument, the row and (for scores) the model: a wrong shape, NaN or
    infinite embedding values, a score outside [0, 1] (NaN marks a pair not evaluated), a
    model with no score at all, a repeated model id, and fewer than ``min_prompts`` prompts.
    """
    matrix = as_float_matrix(embeddings)
    table = np.asarray(scores, dtype=np.float64)
    if matrix.ndim != 2 or matrix.shape[1] == 0:
        raise InputError(f"must be a 2-D array (n, d), got shape {matrix.shape}",
                         source="embeddings")
    if table.shape != (matrix.shape[0], len(model_ids)):
        raise InputError(
            f"must have shape ({matrix.shape[0]}, {len(model_ids)}) (prompts, models), "
            f"got {table.shape}", source="scores",
        )
    if matrix.shape[0] < min_prompts:
        raise InputError(
            f"{matrix.shape[0]} prompts are fewer than the {min_prompts} clusters asked for",
            source="embeddings",
        )
    _check_unique(model_ids, "models", "model_id", "model id", first_row=0)
    _check_finite_rows(matrix, "embeddings", first_row=0)
    bad = ~np.isnan(table) & ~((table >= 0.0) & (table <= 1.0))
    if bad.any():
        row, column = (int(i) for i in np.argwhere(bad)[0])
        raise InputError(f"score must be in [0, 1] or NaN, got {table[row, column]}",
                         source="scores", row=row, column=model_ids[column])
    never = np.flatnonzero(np.isnan(table).all(axis=0))
    if never.size:
        raise InputError("model has no score at all", source="scores",
                         column=model_ids[int(never[0])])
    return matrix, table


def read_token_counts(
    path: str | os.PathLike[str], embeddings: Embeddings, model_ids: Sequence[str]
) -> npt.NDArray[np.float64]:
    """Reads the tokens of each call from Parquet, CSV or JSON Lines: ``prompt_id``,
    ``input_tokens`` and ``output_tokens``, and optionally ``model_id``.

    Returns (n, 2) input and output tokens per prompt of ``embeddings``, or (n, m, 2) per
    prompt and model of ``model_ids`` when the table names models. Refused, naming the file,
    the row and the column: a missing column, a prompt id without embedding, a model id not
    in ``model_ids``, a repeated prompt (or prompt and model), a count that is missing,
    negative or not finite; naming the file alone: a prompt (or pair) without a row.
    """
    source = os.fspath(path)
    table = _read_table(path, _suffix(path, OUTCOME_SUFFIXES, "a token counts file"))
    _require_columns(table, TOKEN_COLUMNS, source)
    per_model = "model_id" in table.column_names
    prompt_rows = {prompt_id: i for i, prompt_id in enumerate(embeddings.prompt_ids)}
    model_columns = {model_id: j for j, model_id in enumerate(model_ids)}
    prompts = _ids(table, "prompt_id", source)
    models = _ids(table, "model_id", source) if per_model else [""] * len(prompts)
    counts = np.column_stack([_numbers(table, c, source) for c in TOKEN_COLUMNS[1:]])
    for k, column in enumerate(TOKEN_COLUMNS[1:]):
        row = _first_true(~(np.isfinite(counts[:, k]) & (counts[:, k] >= 0)))
        if row is not None:
            raise InputError(f"token count must be finite and >= 0, got {counts[row, k]}",
                             source=source, row=row + 1, column=column)
    n, m = len(embeddings), len(model_ids) if per_model else 1
    tokens = np.full((n, m, 2), np.nan)
    for row, (prompt_id, model_id) in enumerate(zip(prompts, models)):
        if prompt_id not in prompt_rows:
            raise InputError(f"prompt id {prompt_id!r} has no embedding in {embeddings.source}",
                             source=source, row=row + 1, column="prompt_id")
        if per_model and model_id not in model_columns:
            raise InputError(f"model id {model_id!r} is not a model of the checkpoint",
                             source=source, row=row + 1, column="model_id")
        cell = tokens[prompt_rows[prompt_id], model_columns.get(model_id, 0)]
        if not np.isnan(cell[0]):
            what = f"prompt {prompt_id!r} and model {model_id!r}" if per_model else (
                f"prompt {prompt_id!r}")
            raise InputError(f"duplicate token counts for {what}", source=source, row=row + 1,
                             column="prompt_id")
        cell[:] = counts[row]
    missing = np.argwhere(np.isnan(tokens[..., 0]))
    if missing.size:
        i, j = (int(v) for v in missing[0])
        what = (f"prompt {embeddings.prompt_ids[i]!r} and model {model_ids[j]!r}" if per_model
                else f"prompt {embeddings.prompt_ids[i]!r}")
        raise InputError(f"no token counts for {what}", source=source)
    return tokens if per_model else tokens[:, 0, :]
