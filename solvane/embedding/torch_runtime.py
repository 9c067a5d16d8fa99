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
from solvane.embedding.hub import failure_reason, first_line
from solvane.embedding.known_models import settings_for
from solvane.embedding.tokenizing import CHARS_PER_TOKEN, cut_text
from solvane.errors import ModelUnavailableError

RUNTIME = "sentence-transformers"


class SentenceTransformerEmbedder:
    """A sentence-transformers model, loaded by hub name or local path.

    ``name`` is the model id to record and compare (by default what was loaded). A known
    model's query prefix is put before every text, as the ONNX embedder does.
    ``trust_remote_code`` is handed to the loader as given; the caller decides it.
    ``revision`` pins a commit or tag of a hub repository; ``model_kwargs`` go to the
    transformer's loader.
    Raises ModelUnavailableError (one line, naming the cause) when the model cannot be had.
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
        revision: str | None = None,
        model_kwargs: dict[str, Any] | None = None,
    ):
        sentence_transformers = import_or_explain("sentence_transformers", EMBED_TORCH_EXTRA_HINT)
        self._name = name or name_or_path
        self._source = name_or_path
        self._options = {"trust_remote_code": trust_remote_code, "device": device}
        self._batch_size = batch_size
        self._revision = revision
        try:
            with _quiet_loaders():
                extra = {k: v for k, v in (("revision", revision), ("model_kwargs", model_kwargs))
                         if v is not None}
                self._model = sentence_transformers.SentenceTransformer(
                    name_or_path, **self._options, **extra)
        except Exception as error:  # the hub and the loader raise many types for one cause
            raise _unavailable(self._name, name_or_path, revision, error) from error
        known = settings_for(self._name)
        self._prefix = known.query_prefix if known is not None else ""
        # Cut before the tokenizer reads it, as the ONNX embedder cuts (see tokenizing).
        limit = getattr(self._model, "max_seq_length", None) or 512
        self._bound = int(limit) * CHARS_PER_TOKEN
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
    def pipeline(self) -> Any:
        """The sentence-transformers model itself (its modules, tokenizer and weights)."""
        return self._model

    @property
    def query_prefix(self) -> str:
        return self._prefix

    @property
    def revision(self) -> str | None:
        """The commit a hub model's files came from (as given for a folder)."""
        from pathlib import Path

        from solvane.embedding.hub import download

        if Path(self._source).is_dir():
            return self._revision
        try:  # already in the hub cache: this reads where it lies
            return download(self._source, ("config.json",), self._revision)[1]
        except LookupError:
            return self._revision

    @property
    def normalization(self) -> str:
        modules = self._model if hasattr(self._model, "__iter__") else ()
        return "l2" if any(type(m).__name__ == "Normalize" for m in modules) else "none"

    def description(self) -> dict[str, Any]:
        """What it takes to load this embedder again: the record of the files it makes."""
        return {"model": self._name, "runtime": RUNTIME, "source": self._source,
                "query_prefix": self._prefix, "batch_size": self._batch_size,
                "trust_remote_code": self._options["trust_remote_code"],
                "device": self._options["device"], "revision": self._revision}

    @classmethod
    def from_description(cls, description: dict[str, Any]) -> SentenceTransformerEmbedder:
        """The embedder ``description()`` describes, loaded again (in a worker, say)."""
        return cls(description["source"], name=description["model"],
                   batch_size=description["batch_size"],
                   trust_remote_code=description["trust_remote_code"],
                   device=description["device"], revision=description.get("revision"))

    def __reduce__(self) -> tuple[Any, tuple[dict[str, Any]]]:
        # The weights stay behind: the description travels and the model loads again there.
        return SentenceTransformerEmbedder.from_description, (self.description(),)

    def embed(self, texts: Sequence[str]) -> npt.NDArray[np.floating]:
        check_texts(texts)
        if not texts:
            return np.empty((0, self._dimension or 0), dtype=np.float32)
        # encode() sorts by length and runs batch_size texts at a time. The model's own
        # pipeline normalises where it was trained to; nothing is added on top.
        vectors = self._model.encode(
            [self._prefix + cut_text(text, self._bound) for text in texts],
            batch_size=self._batch_size,
            convert_to_numpy=True,
            show_progress_bar=False,
            normalize_embeddings=False,
        )
        return as_embedding_rows(vectors, len(texts), self._name)


@contextlib.contextmanager
def _quiet_loaders() -> Iterator[None]:
    """Keeps the loaders' own warnings (several lines each) and their progress bars off
    standard error while loading: a model that cannot be had is reported once, in one line."""
    loggers = [logging.getLogger(name) for name in ("sentence_transformers", "transformers")]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.ERROR)
    bars = _transformers_progress_bars()
    shown = bars is not None and bars.is_progress_bar_enabled()
    if shown:
        bars.disable_progress_bar()
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)
        if shown:
            bars.enable_progress_bar()


def _transformers_progress_bars() -> Any:
    try:
        from transformers.utils import logging as transformers_logging
    except ImportError:
        return None
    return transformers_logging if hasattr(transformers_logging, "disable_progress_bar") else None

def _unavailable(name: str, source: str, revision: str | None,
                 error: BaseException) -> ModelUnavailableError:
    from pathlib import Path

    if Path(source).is_dir():
        reason = (f"the folder {source} holds no sentence-transformers model "
                  f"({first_line(error)}): give a folder holding the model's modules.json, "
                  "config.json, tokenizer and weights")
    elif Path(source).is_absolute() or source.startswith(".") or len(source.split("/")) > 2:
        reason = f"{source} is neither a folder nor a hub repository: give one"
    else:
        reason = (f"{failure_reason(error, source, revision)}: give a hub repository or a "
                  "folder holding the model")
    return ModelUnavailableError(f"embedding model {name!r} is not available: {reason}")
