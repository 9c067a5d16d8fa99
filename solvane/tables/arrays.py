"""Checking training input given as arrays rather than files."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from solvane.errors import InputError
from solvane.tables.columns import FloatArray, as_float_matrix, check_finite_rows, check_unique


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
    check_unique(model_ids, "models", "model_id", "model id", first_row=0)
    check_finite_rows(matrix, "embeddings", first_row=0)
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
