"""Which model made an embeddings file: written beside the vectors, checked before any use.

Vectors of two models can have the same length and still mean nothing to each other: a
checkpoint fed another model's embeddings routes and scores without any error, only wrongly.
``solvane embed`` therefore records the embedder in what it writes: in a Parquet file's
schema metadata under ``solvane.embedding``, and for ``FILE.npy`` in ``FILE.npy.json``
beside it. The commands that read embeddings call :func:`checked_embedding_model` first.
Files without a record (made by other tools) are read as before.

A ``.npy`` has no column for the prompt ids, so its record lists them too (``prompt_ids``,
row i of the array is prompt ``prompt_ids[i]``) and every reader joins the rows to outcomes
by them; a ``.npy`` without a record keeps the meaning it always had, row i = prompt id i.
"""

from __future__ import annotations

import dataclasses
import json
import os
from pathlib import Path
from typing import Any

from solvane.errors import InputError

PARQUET_KEY = b"solvane.embedding"
SIDECAR_SUFFIX = ".json"
PROMPT_IDS_KEY = "prompt_ids"
OVERRIDE_FLAG = "--allow-other-embedding-model"


@dataclasses.dataclass(frozen=True)
class EmbeddingRecord:
    """The embedder behind a file: its model name, output length, runtime (with version),
    the normalisation it applied ("l2" or "none") and how it was loaded (source, revision,
    settings)."""

    model: str
    dimension: int
    runtime: str
    normalization: str
    settings: dict[str, Any] = dataclasses.field(default_factory=dict)

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self), sort_keys=True)

    @classmethod
    def from_json(cls, text: str | bytes, source: str) -> EmbeddingRecord:
        try:
            fields = json.loads(text)
            return cls(model=str(fields["model"]), dimension=int(fields["dimension"]),
                       runtime=str(fields["runtime"]),
                       normalization=str(fields["normalization"]),
                       settings=dict(fields.get("settings") or {}))
        except (ValueError, KeyError, TypeError) as error:
            raise InputError(f"holds an unreadable embedding record: {error}",
                             source=source) from error


def record_of(embedder: Any, dimension: int) -> EmbeddingRecord:
    """The record of vectors made by ``embedder`` (any object with a ``name``)."""
    runtime = getattr(embedder, "runtime", type(embedder).__name__)
    version = _runtime_version(runtime)
    description = embedder.description() if hasattr(embedder, "description") else {}
    return EmbeddingRecord(
        model=embedder.name, dimension=int(dimension),
        runtime=f"{runtime} {version}" if version else runtime,
        normalization=getattr(embedder, "normalization", "none"),
        settings={k: v for k, v in description.items() if k not in ("model", "runtime")},
    )


def sidecar_path(npy_path: str | os.PathLike[str]) -> Path:
    """Where the record of ``FILE.npy`` lives: ``FILE.npy.json``."""
    path = Path(npy_path)
    return path.with_name(path.name + SIDECAR_SUFFIX)


def npy_record_text(record: EmbeddingRecord, prompt_ids: list[str]) -> str:
    """The text of ``FILE.npy.json``: the record and the prompt id of every row, in order."""
    fields = {**json.loads(record.to_json()), PROMPT_IDS_KEY: list(prompt_ids)}
    return json.dumps(fields, sort_keys=True) + "\n"


def npy_prompt_ids(npy_path: str | os.PathLike[str]) -> list[str] | None:
    """The prompt ids that the record beside ``FILE.npy`` lists, one per row; None without a
    record or without ids in it (then row i is prompt id i)."""
    sidecar = sidecar_path(npy_path)
    if not sidecar.is_file():
        return None
    try:
        ids = json.loads(sidecar.read_text(encoding="utf-8")).get(PROMPT_IDS_KEY)
    except (ValueError, AttributeError) as error:
        raise InputError(f"holds an unreadable embedding record: {error}",
                         source=str(sidecar)) from error
    if ids is None:
        return None
    if not isinstance(ids, list) or not all(isinstance(i, str) and i for i in ids):
        raise InputError(f"{PROMPT_IDS_KEY} must be a list of non-empty strings",
                         source=str(sidecar))
    return ids


def parquet_metadata(record: EmbeddingRecord) -> dict[bytes, bytes]:
    """The schema metadata entry that carries ``record`` in a Parquet file."""
    return {PARQUET_KEY: record.to_json().encode("utf-8")}


def read_record(path: str | os.PathLike[str]) -> EmbeddingRecord | None:
    """The record of an embeddings file (Parquet file or folder, or .npy), None without one."""
    source = Path(path)
    if source.suffix.lower() == ".npy":
        sidecar = sidecar_path(source)
        if not sidecar.is_file():
            return None
        return EmbeddingRecord.from_json(sidecar.read_text(encoding="utf-8"), str(sidecar))
    files = sorted(source.rglob("*.parquet")) if source.is_dir() else [source]
    if not files or files[0].suffix.lower() != ".parquet" or not files[0].is_file():
        return None
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        # The footer only: a dataset's first file speaks for it, as its parts come from one run.
        metadata = pq.read_schema(files[0]).metadata or {}
    except (OSError, pa.ArrowException):
        return None  # the table reader reports the unreadable file in its own words
    if PARQUET_KEY not in metadata:
        return None
    return EmbeddingRecord.from_json(metadata[PARQUET_KEY], str(files[0]))


def checked_embedding_model(
    path: str | os.PathLike[str] | None,
    expected: str | None,
    *,
    expected_from: str = "the checkpoint",
    allow_other: bool = False,
    argument: str = "--embeddings",
) -> str:
    """The embedding model to go on with, after checking the file's record against it.

    ``expected`` is the model the checkpoint (or ``expected_from``) names, empty or None when
    it names none: then the file's recorded model is the answer (training records it).
    Raises InputError naming both models when the file was made by another model, unless
    ``allow_other`` (a renamed copy of the same model); the dimension is still checked by
    whoever reads the vectors.
    """
    if path is None:
        return expected or ""
    record = read_record(path)
    if record is None:
        return expected or ""
    if not expected:
        return record.model
    if record.model != expected and not allow_other:
        raise InputError(
            f"embeddings made by model {record.model!r}, but {expected_from} names "
            f"{expected!r}: embed the prompts with {expected!r}, or pass {OVERRIDE_FLAG} if "
            "the two names are the same model", source=f"{argument} {os.fspath(path)}")
    return expected


def _runtime_version(runtime: str) -> str | None:
    from importlib import metadata

    distribution = {"onnxruntime": "onnxruntime",
                    "sentence-transformers": "sentence-transformers"}.get(runtime)
    if distribution is None:
        return None
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return None
