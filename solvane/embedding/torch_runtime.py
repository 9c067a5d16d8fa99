"""A sentence-transformers model on PyTorch (the embed-torch extra): any model of the hub,
including those without an ONNX export, and the reference the ONNX embedder is checked against.
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from solvane.embedding.base import (
    DEFAULT_BATCH_SIZE,
    EMBED_TORCH_EXTRA_HINT,
    as_embedding_rows,
    check_texts,
    import_or_explain,
)
from solvane.embedding.known_models import settings_for
from solvane.errors import ModelUnavailableError

RUNTIME = "sentence-transformers"


class SentenceTransformerEmbedder:
    """A sentence-transformers model, loaded by hub name or local path.

    ``name`` is the model id to record and compare (by default what was loaded). A known
    model's query prefix is put before every text, as the ONNX embedder does.
    ``trust_remote_code`` is handed to the loader as given; the caller decides it.
    Raises ModelUnavailableError (one line) when the model cannot be downloaded or found.
    """

    runtime = RUNTIME

    def __init__(
        self,
        name_or_path: str,
        *,
        name: str | None = None,
        trust_remote_code: bool = False,
        device: str | None = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
    ):
        sentence_transformers = import_or_explain("sentence_transformers", EMBED_TORCH_EXTRA_HINT)
        self._name = name or name_or_path
        self._source = name_or_path
        self._options = {"trust_remote_code": trust_remote_code, "device": device}
        self._batch_size = batch_size
        try:
            with _quiet_loaders():
                self._model = sentence_transformers.SentenceTransformer(name_or_path,
                                                                        **self._options)
        except Exception as error:  # the hub and the loader raise many types for one cause
            text = str(error).strip()
            reason = text.splitlines()[0] if text else type(error).__name__
            raise ModelUnavailableError(
                f"embedding model {self._name!r} is not available from {name_or_path} "
                f"({reason}): run once where the Hugging Face hub can be reached, or give a "
                "folder holding the model as the embedder, with the model name it stands for"
            ) from error
        known = settings_for(self._name)
        self._prefix = known.query_prefix if known is not None else ""
        # Renamed in sentence-transformers 6; older releases have only the second name.
        get_dimension = getattr(self._model, "get_embedding_dimension", None) or getattr(
            self._model, "get_sentence_embedding_dimension"
        )
        dimension = get_dimension()
        self._dimension = None if dimension is None else int(dimension)

    @property
    def name(self) -> str:
        return self._name

    @property
    def dimension(self) -> int | None:
        return self._dimension

    @property
    def normalization(self) -> str:
        modules = self._model if hasattr(self._model, "__iter__") else ()
        return "l2" if any(type(m).__name__ == "Normalize" for m in modules) else "none"

    def description(self) -> dict[str, Any]:
        """What it takes to load this embedder again: the record of the files it makes."""
        return {"model": self._name, "runtime": RUNTIME, "source": self._source,
                "query_prefix": self._prefix, "batch_size": self._batch_size,
                "trust_remote_code": self._options["trust_remote_code"],
                "device": self._options["device"]}

    def __reduce__(self) -> tuple[Any, tuple[dict[str, Any]]]:
        from solvane.embedding.loading import embedder_from_description

        return embedder_from_description, (self.description(),)

    def embed(self, texts: Sequence[str]) -> npt.NDArray[np.floating]:
        check_texts(texts)
        if not texts:
            return np.empty((0, self._dimension or 0), dtype=np.float32)
        # encode() sorts by length and runs batch_size texts at a time. The model's own
        # pipeline normalises where it was trained to; nothing is added on top.
        vectors = self._model.encode(
            [self._prefix + text for text in texts],
            batch_size=self._batch_size,
            convert_to_numpy=True,
            show_progress_bar=False,
            normalize_embeddings=False,
        )
        return as_embedding_rows(vectors, len(texts), self._name)


@contextlib.contextmanager
def _quiet_loaders() -> Iterator[None]:
    """Keeps the loaders' own warnings (several lines each) off standard error while loading:
    a model that cannot be had is reported once, in one line."""
    loggers = [logging.getLogger(name) for name in ("sentence_transformers", "transformers")]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.ERROR)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)
