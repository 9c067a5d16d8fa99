"""The default text embedder: an ONNX export of the model run by ONNX Runtime, no PyTorch.

The export holds the transformer only; the tokenizer (``tokenizer.json``, read by the
``tokenizers`` library) and the pooling and normalisation of the model's pipeline are applied
here, with the settings of ``known_models``. With them the vectors agree with those of the
model's sentence-transformers pipeline (cosine above 0.9999).

One embedder may be called from several threads at once: nothing in it changes after it is
built, an ONNX Runtime session runs concurrent calls, and the tokenizer is only read.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from solvane.embedding.base import (
    DEFAULT_BATCH_SIZE,
    EMBED_EXTRA_HINT,
    import_or_explain,
    in_batches,
)
from solvane.embedding.hub import download, first_line
from solvane.embedding.known_models import OnnxExport, TextSettings
from solvane.embedding.tokenizing import TextTokenizer
from solvane.errors import ModelUnavailableError

TOKENIZER_FILE = "tokenizer.json"
RUNTIME = "onnxruntime"
_DIMENSION_PROBE = "dimension probe"


def available_cpus() -> int:
    """The CPUs this process may run on (a taskset or container limit counts)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


class OnnxEmbedder:
    """A model's ONNX export from a hub repository or a local folder, under the model's name.

    ``export``: the repository (or folder), file and revision of the export.
    ``name``: the model it stands for, as checkpoints record it.
    ``settings``: token limit, pooling, normalisation and query prefix of that model.
    ``threads``: ONNX Runtime's intra-op threads (default: every CPU this process may use).
    ``batch_size``: texts per run of the model inside ``embed``.

    Raises ModelUnavailableError (one line) when the files cannot be downloaded or found.
    """

    runtime = RUNTIME

    def __init__(
        self,
        export: OnnxExport,
        name: str,
        settings: TextSettings = TextSettings(),
        *,
        threads: int | None = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
    ):
        if threads is not None and threads < 1:
            raise ValueError(f"threads must be at least 1, got {threads}")
        ort = import_or_explain("onnxruntime", EMBED_EXTRA_HINT)
        tokenizers = import_or_explain("tokenizers", EMBED_EXTRA_HINT)
        self._name = name
        self._export = export
        self._settings = settings
        self._threads = threads
        self._batch_size = batch_size
        model_path, tokenizer_path, self._revision = _export_files(export, name)
        # An export's tokenizer file often cuts at 128 tokens where the model reads 256: the
        # model's own limit holds. Padding is done per batch below.
        self._tokenizer = TextTokenizer(tokenizers, tokenizer_path, settings.max_length, threads)
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads or available_cpus()
        options.inter_op_num_threads = 1
        try:
            self._session = ort.InferenceSession(model_path, sess_options=options,
                                                 providers=["CPUExecutionProvider"])
        except Exception as error:  # onnxruntime raises its own types for a bad file
            raise _unavailable(name, export,
                               f"{export.file} does not load: {first_line(error)}") from error
        self._inputs = {i.name for i in self._session.get_inputs()}
        width = self._session.get_outputs()[0].shape[-1]
        self._dimension = width if isinstance(width, int) else int(
            self._embed_batch([_DIMENSION_PROBE]).shape[1])

    @property
    def name(self) -> str:
        return self._name

    @property
    def dimension(self) -> int:
        return self._dimension

    @property
    def normalization(self) -> str:
        return "l2" if self._settings.normalize else "none"

    def description(self) -> dict[str, Any]:
        """What it takes to load this embedder again: the record of the files it makes."""
        return {
            "model": self._name, "runtime": RUNTIME, "source": self._export.repo,
            "file": self._export.file, "revision": self._revision,
            "max_length": self._tokenizer.max_length,
            "pooling": self._settings.pooling, "normalize": self._settings.normalize,
            "query_prefix": self._settings.query_prefix, "threads": self._threads,
            "batch_size": self._batch_size,
        }

    @classmethod
    def from_description(cls, description: dict[str, Any]) -> OnnxEmbedder:
        """The embedder ``description()`` describes, loaded again (in a worker, say)."""
        export = OnnxExport(description["source"], description["file"], description["revision"])
        settings = TextSettings(max_length=description["max_length"],
                                pooling=description["pooling"],
                                normalize=description["normalize"],
                                query_prefix=description["query_prefix"])
        return cls(export, description["model"], settings, threads=description["threads"],
                   batch_size=description["batch_size"])

    def __reduce__(self) -> tuple[Any, tuple[dict[str, Any]]]:
        # The weights stay behind: the description travels and the files load again there.
        return OnnxEmbedder.from_description, (self.description(),)

    def count_at_limit(self, texts: Sequence[str]) -> int:
        """How many of ``texts`` fill the model's token limit (those longer are cut to it)."""
        prefix = self._settings.query_prefix
        return self._tokenizer.count_at_limit([prefix + text for text in texts])

    def embed(self, texts: Sequence[str]) -> npt.NDArray[np.float32]:
        """One float32 row per text, ``batch_size`` texts per run of the model."""
        return in_batches(self._embed_batch, texts, self._name, batch_size=self._batch_size,
                          dimension=self._dimension)

    def _embed_batch(self, texts: list[str]) -> npt.NDArray[np.float32]:
        prefix = self._settings.query_prefix
        encodings = self._tokenizer.encode_batch([prefix + text for text in texts])
        # Padded to the longest text of this batch: a padded position is masked out of the
        # attention and of the pooling, so its token id does not matter.
        width = max(len(encoding.ids) for encoding in encodings)
        ids = np.zeros((len(texts), width), dtype=np.int64)
        types = np.zeros((len(texts), width), dtype=np.int64)
        mask = np.zeros((len(texts), width), dtype=np.int64)
        for row, encoding in enumerate(encodings):
            n = len(encoding.ids)
            ids[row, :n] = encoding.ids
            types[row, :n] = encoding.type_ids
            mask[row, :n] = 1
        feed = {"input_ids": ids, "attention_mask": mask, "token_type_ids": types}
        output = self._session.run(None, {k: v for k, v in feed.items() if k in self._inputs})[0]
        return _pooled(np.asarray(output, dtype=np.float32), mask, self._settings)


def _pooled(output: npt.NDArray[np.float32], mask: npt.NDArray[np.int64],
            settings: TextSettings) -> npt.NDArray[np.float32]:
    """The model's token vectors pooled and normalised as its own pipeline does."""
    if output.ndim == 2:  # an export that pools inside the graph
        vectors = output
    elif settings.pooling == "cls":
        vectors = output[:, 0, :]
    else:
        weights = mask[:, :, None].astype(np.float32)
        # The same clamp as the reference pipeline, so an all-masked row cannot divide by 0.
        vectors = (output * weights).sum(axis=1) / np.maximum(weights.sum(axis=1), 1e-9)
    if settings.normalize:
        vectors = vectors / np.maximum(np.linalg.norm(vectors, axis=1, keepdims=True), 1e-12)
    return np.ascontiguousarray(vectors, dtype=np.float32)


def _export_files(export: OnnxExport, name: str) -> tuple[str, str, str | None]:
    """Paths of the model and tokenizer files, and the commit they came from (None: folder)."""
    folder = Path(export.repo)
    if folder.is_dir() or not _is_repo_id(export.repo):
        if not folder.is_dir():
            raise _unavailable(name, export, f"no folder {export.repo} exists")
        missing = [file for file in (export.file, TOKENIZER_FILE) if not (folder / file).is_file()]
        if missing:
            raise _unavailable(name, export, f"the folder {export.repo} holds no "
                               f"{' and no '.join(missing)}")
        return str(folder / export.file), str(folder / TOKENIZER_FILE), None
    try:
        (model, tokenizer), commit = download(export.repo, (export.file, TOKENIZER_FILE),
                                              export.revision)
    except LookupError as error:
        raise _unavailable(name, export, str(error)) from error
    return model, tokenizer, commit


def _is_repo_id(location: str) -> bool:
    """A hub repository id is "name" or "owner/name"; a path with more parts is a folder."""
    return len(location.split("/")) <= 2 and not Path(location).is_absolute() \
        and not location.startswith(".")


def _unavailable(name: str, export: OnnxExport, reason: str) -> ModelUnavailableError:
    return ModelUnavailableError(
        f"embedding model {name!r} is not available: {reason}; give a hub repository or a "
        f"folder holding {export.file} and {TOKENIZER_FILE} (solvane embed --export-onnx "
        "makes one), with the model name it stands for")
