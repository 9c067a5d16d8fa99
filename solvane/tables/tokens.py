"""Reading the token counts of each call, per prompt or per prompt and model."""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from solvane.errors import InputError
from solvane.tables.columns import (
    checked_suffix,
    first_true,
    id_list,
    number_column,
    read_table,
    require_columns,
    require_rows,
)
from solvane.tables.embeddings import Embeddings
from solvane.tables.outcomes import OUTCOME_SUFFIXES

TOKEN_COLUMNS = ("prompt_id", "input_tokens", "output_tokens")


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
    table = read_table(path, checked_suffix(path, OUTCOME_SUFFIXES, "a token counts file"))
    require_columns(table, TOKEN_COLUMNS, source)
    require_rows(table, source)
    per_model = "model_id" in table.column_names
    prompt_rows = {prompt_id: i for i, prompt_id in enumerate(embeddings.prompt_ids)}
    model_columns = {model_id: j for j, model_id in enumerate(model_ids)}
    prompts = id_list(table, "prompt_id", source)
    models = id_list(table, "model_id", source) if per_model else [""] * len(prompts)
    counts = np.column_stack([number_column(table, c, source) for c in TOKEN_COLUMNS[1:]])
    for k, column in enumerate(TOKEN_COLUMNS[1:]):
        row = first_true(~(np.isfinite(counts[:, k]) & (counts[:, k] >= 0)))
        if row is not None:
            raise InputError(f"token count must be finite and >= 0, got {counts[row, k]}",
                             source=source, row=row + 1, column=column)
    n, m = len(embeddings), len(model_ids) if per_model else 1
    tokens = np.full((n, m, 2), np.nan)
    for row, (prompt_id, model_id) in enumerate(zip(prompts, models)):
        if prompt_id not in prompt_rows:
            raise InputError(embeddings.no_embedding_for(prompt_id), source=source,
                             row=row + 1, column="prompt_id")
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
