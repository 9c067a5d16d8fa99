"""Reading the model table: ids and prices."""

from __future__ import annotations

import os

import numpy as np

from solvane.checkpoints import Model
from solvane.errors import InputError
from solvane.tables.columns import (
    check_unique,
    checked_suffix,
    first_true,
    id_list,
    number_column,
    read_table,
    require_columns,
)

MODEL_SUFFIXES = (".csv", ".json", ".parquet")
MODEL_COLUMNS = ("model_id", "input_price", "output_price")


def read_models(path: str | os.PathLike[str]) -> list[Model]:
    """Reads and checks the model table from CSV, JSON or Parquet.

    Refused: a missing column, a missing, empty or duplicate model id, and a price that is
    missing, negative or not finite.
    """
    source = os.fspath(path)
    table = read_table(path, checked_suffix(path, MODEL_SUFFIXES, "a models file"))
    require_columns(table, MODEL_COLUMNS, source)
    if table.num_rows == 0:
        raise InputError("holds no models", source=source)
    model_ids = id_list(table, "model_id", source)
    check_unique(model_ids, source, "model_id", "model id")
    prices = {column: number_column(table, column, source) for column in MODEL_COLUMNS[1:]}
    for column, values in prices.items():
        row = first_true(~(np.isfinite(values) & (values >= 0)))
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
