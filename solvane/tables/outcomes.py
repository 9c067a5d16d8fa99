"""Reading outcomes in long form (one row per evaluated prompt and model) and laying them
out as a prompts-by-models score matrix."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from solvane.errors import InputError
from solvane.tables.columns import (
    checked_suffix,
    first_true,
    id_column,
    number_column,
    read_table,
    require_columns,
    require_rows,
)
from solvane.tables.embeddings import Embeddings

if TYPE_CHECKING:
    import pyarrow as pa

OUTCOME_SUFFIXES = (".parquet", ".csv", ".jsonl")
OUTCOME_COLUMNS = ("prompt_id", "model_id", "score")


def read_outcomes(path: str | os.PathLike[str]) -> pa.Table:
    """Reads and checks outcomes in long form from Parquet, CSV or JSON Lines.

    Returns a table with the columns ``prompt_id`` and ``model_id`` (strings) and ``score``
    (float64), in file order. Refused: a missing column, a missing or empty id, and a score
    that is missing, NaN or outside [0, 1].
    """
    import pyarrow as pa

    source = os.fspath(path)
    table = read_table(path, checked_suffix(path, OUTCOME_SUFFIXES, "an outcomes file"))
    require_columns(table, OUTCOME_COLUMNS, source)
    require_rows(table, source)
    prompt_ids = id_column(table, "prompt_id", source)
    model_ids = id_column(table, "model_id", source)
    scores = number_column(table, "score", source)
    row = first_true(~((scores >= 0.0) & (scores <= 1.0)))  # NaN fails both comparisons
    if row is not None:
        raise InputError(
            f"score must be in [0, 1], got {scores[row]}", source=source, row=row + 1,
            column="score",
        )
    return pa.table({"prompt_id": prompt_ids, "model_id": model_ids, "score": scores})


def score_matrix(
    embeddings: Embeddings,
    outcomes: pa.Table,
    model_ids: Sequence[str],
    *,
    outcomes_source: str = "outcomes",
    models_source: str | None = None,
) -> npt.NDArray[np.float64]:
    """The (n, m) scores of the prompts (rows) and models (columns), NaN where not evaluated.

    Refused, naming the outcomes file and row: an outcome for a prompt id that has no
    embedding, or for a model id not in ``model_ids``, and a duplicate (prompt, model) pair;
    naming ``models_source`` (or the outcomes file): a model with no outcome at all.
    ``outcomes_source`` is the name the refusals give the outcomes (their file's name, for a
    table read with [`read_outcomes`][solvane.tables.read_outcomes]).
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    prompt_index = np.asarray(
        pc.fill_null(pc.index_in(outcomes.column("prompt_id"), value_set=pa.array(
            embeddings.prompt_ids, pa.string())), -1)
    )
    row = first_true(prompt_index < 0)
    if row is not None:
        prompt = outcomes.column("prompt_id")[row].as_py()
        raise InputError(embeddings.no_embedding_for(prompt), source=outcomes_source,
                         row=row + 1, column="prompt_id")
    model_index = np.asarray(
        pc.fill_null(pc.index_in(outcomes.column("model_id"), value_set=pa.array(
            list(model_ids), pa.string())), -1)
    )
    row = first_true(model_index < 0)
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
