"""The normalisations a checkpoint can record, applied the same way at training and routing.

A checkpoint's ``clustering.normalization`` says what was done to the embeddings before the
centers were computed; the engine uses embeddings exactly as given, so whoever routes must
do the same, in the engine's precision, or prompts land in the wrong clusters.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from solvane.checkpoints import NORMALIZATIONS


def normalize(embeddings: npt.ArrayLike, method: str, dtype: str) -> npt.NDArray[np.floating]:
    """A new C-ordered array of ``dtype`` with ``method`` applied to every row.

    "l2" divides each row by its Euclidean norm, computed in ``dtype``; a row of zeros stays
    zeros (it has no direction to keep). "none" only converts. Raises ValueError for any
    other method.
    """
    if method not in NORMALIZATIONS:
        raise ValueError(f"unknown normalization {method!r}: expected one of {NORMALIZATIONS}")
    rows = np.array(embeddings, dtype=dtype, order="C", copy=True)
    if method == "l2":
        norms = np.linalg.norm(rows, axis=-1, keepdims=True)
        np.divide(rows, norms, out=rows, where=norms > 0)
    return rows
