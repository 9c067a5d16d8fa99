"""What every embedder is, and the batching all of them share.

An embedder has a ``name`` (the model id that checkpoints record as ``embedding.model``), a
``dimension`` (its output length, None until known) and ``embed(texts)`` returning one row
per text. Every ``embed`` goes through :func:`in_batches`, so memory is bounded by one batch
whatever the length of the list, and texts of similar length share a batch (less padding).
"""

from __future__ import annotations

import importlib
import importlib.util
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Protocol, runtime_checkable

import numpy as np
import numpy.typing as npt

from solvane.progress import progress as show_progress

EMBED_EXTRA_HINT = 'install the embed extra: pip install "solvane-core[embed]"'
EMBED_TORCH_EXTRA_HINT = 'install the embed-torch extra: pip install "solvane-core[embed-torch]"'
DEFAULT_BATCH_SIZE = 32

TextEmbedding = Callable[[list[str]], npt.ArrayLike]
BatchEmbedding = Callable[[list[str]], npt.NDArray[np.floating]]


@runtime_checkable
class Embedder(Protocol):
    """What the router and the command line need from an embedding model."""

    @property
    def name(self) -> str: ...

    @property
    def dimension(self) -> int | None: ...

    def embed(self, texts: Sequence[str]) -> npt.NDArray[np.floating]: ...


def check_texts(texts: Sequence[str]) -> None:
    """Refuses anything but a sequence of strings, naming the first item that is not one."""
    if isinstance(texts, str):
        raise TypeError("texts must be a list of strings, not one string")
    for i, text in enumerate(texts):
        if not isinstance(text, str):
            raise TypeError(f"texts[{i}] is {type(text).__name__}, not str")


def length_batches(texts: Sequence[str], batch_size: int) -> Iterator[npt.NDArray[np.intp]]:
    """Indices of ``texts`` in batches of at most ``batch_size``, longest texts first.

    Sorting by length keeps the padding of each batch small; the caller puts every row back
    at its text's index, so the order of the answer is the order of the texts.
    """
    if batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, got {batch_size}")
    lengths = np.fromiter((len(text) for text in texts), dtype=np.int64, count=len(texts))
    order = np.argsort(-lengths, kind="stable")
    for start in range(0, len(order), batch_size):
        yield order[start:start + batch_size]


def in_batches(
    embed_batch: BatchEmbedding,
    texts: Sequence[str],
    name: str,
    *,
    batch_size: int,
    dimension: int | None = None,
    progress: bool = False,
) -> npt.NDArray[np.floating]:
    """``embed_batch`` run over ``texts`` a batch at a time, rows in the order of the texts.

    Only the answer (one row per text) and one batch are held at once. ``progress`` shows a
    bar of batches on a terminal, when tqdm is installed.
    """
    check_texts(texts)
    batches = list(length_batches(texts, batch_size))
    shown = progress and len(batches) > 1 and importlib.util.find_spec("tqdm") is not None
    rows: npt.NDArray[np.floating] | None = None
    for batch in show_progress(batches, "embedding", total=len(batches), enabled=shown):
        part = as_embedding_rows(embed_batch([texts[i] for i in batch]), len(batch), name)
        if rows is None:
            rows = np.empty((len(texts), part.shape[1]), dtype=part.dtype)
        elif part.shape[1] != rows.shape[1]:
            raise ValueError(f"embedder {name!r} returned {part.shape[1]}-dimensional "
                             f"embeddings after {rows.shape[1]}-dimensional ones")
        rows[batch] = part
    if rows is None:
        return np.empty((0, dimension or 0), dtype=np.float32)
    return rows


def as_embedding_rows(vectors: Any, n_texts: int, name: str) -> npt.NDArray[np.floating]:
    """The embedder's answer as a finite 2-D float array with one row per text."""
    rows = np.asarray(vectors)
    if rows.ndim != 2 or rows.shape[0] != n_texts or not np.issubdtype(rows.dtype, np.number):
        raise ValueError(
            f"embedder {name!r} must return a numeric array of shape ({n_texts}, dimension) "
            f"for {n_texts} texts, got {rows.dtype} with shape {rows.shape}"
        )
    if not np.all(np.isfinite(rows)):
        raise ValueError(f"embedder {name!r} returned NaN or infinite values")
    return rows


def embed_texts(
    embedder: Embedder,
    texts: Sequence[str],
    *,
    batch_size: int = 64,
    progress: bool = True,
) -> npt.NDArray[np.floating]:
    """All texts embedded by any embedder in batches of ``batch_size``, one row per text.

    ``progress`` shows a bar of batches on a terminal, when tqdm is installed.
    """
    return in_batches(embedder.embed, texts, embedder.name, batch_size=batch_size,
                      dimension=embedder.dimension, progress=progress)


class CallableEmbedder:
    """Any function ``texts -> array`` (an API client, a company model) under a model name.

    The dimension is learnt from the first call, or given up front; every later call must
    return rows of that length. Long lists reach the function ``batch_size`` texts at a time.
    """

    runtime = "callable"

    def __init__(self, function: TextEmbedding, name: str, dimension: int | None = None, *,
                 batch_size: int = DEFAULT_BATCH_SIZE):
        self._function = function
        self._name = name
        self._dimension = dimension
        self._batch_size = batch_size

    @property
    def name(self) -> str:
        return self._name

    @property
    def dimension(self) -> int | None:
        return self._dimension

    def embed(self, texts: Sequence[str]) -> npt.NDArray[np.floating]:
        rows = in_batches(self._call, texts, self._name, batch_size=self._batch_size,
                          dimension=self._dimension)
        if len(texts) and self._dimension is None:
            self._dimension = rows.shape[1]
        return rows

    def _call(self, texts: list[str]) -> npt.NDArray[np.floating]:
        rows = as_embedding_rows(self._function(texts), len(texts), self._name)
        if self._dimension is not None and rows.shape[1] != self._dimension:
            raise ValueError(
                f"embedder {self._name!r} returned {rows.shape[1]}-dimensional embeddings "
                f"after {self._dimension}-dimensional ones"
            )
        return rows


def import_or_explain(module: str, hint: str) -> Any:
    """The module, or ModuleNotFoundError saying which extra brings it."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as error:
        raise ModuleNotFoundError(f"{module} is not installed: {hint}") from error
