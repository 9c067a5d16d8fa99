"""Columnar routing results as Arrow tables, and embedding columns of Arrow tables as arrays.

``route_batch_arrays`` names models by their position in ``get_supported_models()``; an Arrow
dictionary column keeps exactly that shape (positions into a short list of ids), so a table of
millions of routes stores each model id once and writes compactly to Parquet.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from solvane.errors import InputError

if TYPE_CHECKING:
    import pyarrow as pa


def routes_table(
    columns: Mapping[str, npt.NDArray[Any]],
    model_ids: Sequence[str],
    prompt_ids: pa.Array | pa.ChunkedArray | Sequence[Any] | None = None,
) -> pa.Table:
    """The columns of ``route_batch_arrays`` as an Arrow table.

    Columns: ``prompt_id`` (when given), ``model_id`` (dictionary-encoded, null where no model
    was eligible), ``cluster_id``, ``cluster_distance`` and, when the columns hold
    alternatives, ``alternatives``: a list per row of the next-ranked model ids (dictionary-
    encoded), without the -1 padding. ``model_ids`` is the engine's ``get_supported_models()``.
    """
    import pyarrow as pa

    dictionary = pa.array(list(model_ids), type=pa.string())
    selected = np.asarray(columns["model_index"], dtype=np.int32)
    fields: dict[str, Any] = {}
    if prompt_ids is not None:
        fields["prompt_id"] = prompt_ids
    fields["model_id"] = pa.DictionaryArray.from_arrays(
        pa.array(selected, mask=selected < 0), dictionary)
    fields["cluster_id"] = pa.array(np.asarray(columns["cluster_id"], dtype=np.int32))
    fields["cluster_distance"] = pa.array(np.asarray(columns["cluster_distance"]))
    alternatives = np.asarray(columns["alternatives"], dtype=np.int32)
    if alternatives.ndim == 2 and alternatives.shape[1] > 0:
        # The padding is at the end of each row, so the ranked entries of a row are a prefix.
        ranked = alternatives >= 0
        offsets = np.zeros(len(alternatives) + 1, dtype=np.int32)
        np.cumsum(ranked.sum(axis=1), out=offsets[1:])
        values = pa.DictionaryArray.from_arrays(pa.array(alternatives[ranked]), dictionary)
        fields["alternatives"] = pa.ListArray.from_arrays(pa.array(offsets), values)
    return pa.table(fields)


def embedding_matrix(
    column: pa.Array | pa.ChunkedArray, *, source: str = "embeddings", first_row: int = 1,
    dtype: str = "float64",
) -> npt.NDArray[np.floating]:
    """An (n, d) array of ``dtype`` from an Arrow column of equal-length lists of numbers.

    ``first_row`` is the file row of the column's first entry, for the error message. Raises
    InputError for a null row or rows of different lengths, naming the first such row.
    """
    import pyarrow as pa

    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    if not (pa.types.is_list(column.type) or pa.types.is_large_list(column.type)
            or pa.types.is_fixed_size_list(column.type)):
        raise InputError(f"must hold lists of numbers, not {column.type}", source=source,
                         column="embedding")
    n = len(column)
    if column.null_count:
        row = int(np.flatnonzero(np.asarray(column.is_null()))[0])
        raise InputError("has no embedding", source=source, row=first_row + row,
                         column="embedding")
    if pa.types.is_fixed_size_list(column.type):
        width = column.type.list_size
    else:
        lengths = np.diff(np.asarray(column.offsets))
        width = int(lengths[0]) if n else 0
        if n and (lengths != width).any():
            row = int(np.flatnonzero(lengths != width)[0])
            raise InputError(f"has {lengths[row]} values where the first row has {width}",
                             source=source, row=first_row + row, column="embedding")
    values = column.flatten()
    if values.null_count:
        row = int(np.flatnonzero(np.asarray(values.is_null()))[0]) // max(width, 1)
        raise InputError("holds a null value", source=source, row=first_row + row,
                         column="embedding")
    matrix: npt.NDArray[np.floating] = np.asarray(
        values.to_numpy(zero_copy_only=False), dtype=dtype).reshape(n, width)
    return matrix
