"""An embedder for a model name: which runtime, which files, and loading it again elsewhere."""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path
from typing import Any

from solvane.embedding.base import DEFAULT_BATCH_SIZE, EMBED_TORCH_EXTRA_HINT, Embedder
from solvane.embedding.known_models import (
    OnnxExport,
    TextSettings,
    full_precision_name,
    is_int8,
    onnx_export_for,
    onnx_file_for,
    settings_for,
)
from solvane.embedding.onnx_export import folder_models
from solvane.errors import ModelUnavailableError

RUNTIMES = ("auto", "onnx", "sentence-transformers")


def load_embedder(
    name: str,
    source: str | os.PathLike[str] | None = None,
    *,
    runtime: str = "auto",
    revision: str | None = None,
    file: str | None = None,
    settings: TextSettings | None = None,
    threads: int | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    trust_remote_code: bool = False,
) -> Embedder:
    """The embedder of model ``name``, loaded from ``source`` or from where the name leads.

    ``source``: an ONNX export (a hub repository or a local folder holding ``file`` and
    tokenizer.json) or, for the sentence-transformers runtime, a model repository or folder.
    Without it, a known model loads its checked export, and any other name is itself the
    repository or folder.
    ``runtime``: "onnx" (ONNX Runtime, the embed extra), "sentence-transformers" (PyTorch,
    the embed-torch extra) or "auto": ONNX Runtime wherever an export is known or given,
    sentence-transformers for other models (or without ONNX Runtime) when it is installed.
    ``settings``: token limit, pooling, normalisation and prefix; by default the model's
    known ones, else mean pooling and unit length at the tokenizer's own limit.

    Raises ModelUnavailableError (one line) for a model that cannot be had this way.
    """
    if runtime not in RUNTIMES:
        raise ValueError(f"unknown runtime {runtime!r}: expected one of {RUNTIMES}")
    location = None if source is None or os.fspath(source) == name else os.fspath(source)
    if location is None and Path(name).is_dir() and folder_models(name):
        location = name  # an export folder by itself: its record says which model it holds
    name, file = _named_by_folder(name, location, file)
    known_export = onnx_export_for(name)
    if runtime == "auto":
        runtime = _auto_runtime(name, location, file, known_export is not None)
    if runtime == "sentence-transformers":
        if is_int8(name):
            raise ModelUnavailableError(
                f"embedding model {name!r} is an int8 ONNX export: it runs on ONNX Runtime "
                "only (--runtime onnx, the embed extra); give its export folder or repository")
        from solvane.embedding.torch_runtime import SentenceTransformerEmbedder

        return SentenceTransformerEmbedder(location or name, name=name,
                                           trust_remote_code=trust_remote_code,
                                           batch_size=batch_size, revision=revision)
    if location is not None:
        export = OnnxExport(location, file or onnx_file_for(name), revision)
    elif known_export is not None:
        export = OnnxExport(known_export.repo, file or known_export.file,
                            revision or known_export.revision)
    elif _onnx_folder(name, file) or (_looks_like_repo(name) and not settings_for(name)):
        export = OnnxExport(name, file or OnnxExport.file, revision)
    else:
        raise ModelUnavailableError(_no_export_known(name))
    from solvane.embedding.onnx_runtime import OnnxEmbedder

    chosen = settings or settings_for(name) or TextSettings()
    return OnnxEmbedder(export, name, chosen, threads=threads, batch_size=batch_size)


def _no_export_known(name: str) -> str:
    original = full_precision_name(name)
    torch = "" if is_int8(name) else (
        f", or run it on PyTorch (--runtime sentence-transformers: "
        f"{EMBED_TORCH_EXTRA_HINT})")
    return (f"no ONNX export is known for embedding model {name!r}: make one with "
            f"`solvane embed --export-onnx {original} --output FOLDER` and give the folder as "
            f"the embedder{torch}")


def _named_by_folder(name: str, location: str | None,
                     file: str | None) -> tuple[str, str | None]:
    """The model and file an export folder's record says, where the name is the folder:
    its fp32 model by default, or the model of ``file``; a model name the folder holds picks
    its file."""
    models = folder_models(location) if location and Path(location).is_dir() else {}
    if not models:
        return name, file
    if name == location:
        chosen = file or onnx_file_for(name)
        return models.get(chosen, name), chosen
    files = {model: path for path, model in models.items()}
    return name, file or files.get(name)


def folder_holds(location: str, name: str) -> bool:
    """Whether ``location`` is an export folder whose record lists model ``name``."""
    return bool(name) and Path(location).is_dir() and name in folder_models(location).values()


def embedder_from_description(description: dict[str, Any]) -> Embedder:
    """The embedder a ``description()`` describes, loaded again (in a worker, say)."""
    if description["runtime"] == "sentence-transformers":
        from solvane.embedding.torch_runtime import SentenceTransformerEmbedder

        return SentenceTransformerEmbedder.from_description(description)
    from solvane.embedding.onnx_runtime import OnnxEmbedder

    return OnnxEmbedder.from_description(description)


def _auto_runtime(name: str, location: str | None, file: str | None, is_known: bool) -> str:
    """ONNX Runtime wherever an export is known or given; sentence-transformers, when it is
    installed, for a model with neither (a folder without an ONNX file, an unknown name) and
    where ONNX Runtime is not installed."""
    if is_int8(name) or not _installed("sentence_transformers"):
        return "onnx"
    if not _installed("onnxruntime"):
        return "sentence-transformers"
    if location is None:
        return "onnx" if is_known or _onnx_folder(name, file) else "sentence-transformers"
    if _is_folder_path(location):
        return "onnx" if _onnx_folder(location, file) else "sentence-transformers"
    return "onnx"  # a hub repository given as the export


def _is_folder_path(location: str) -> bool:
    return Path(location).is_dir() or not _looks_like_repo(location)


def _installed(module: str) -> bool:
    if module in sys.modules:
        return sys.modules[module] is not None
    return importlib.util.find_spec(module) is not None


def _onnx_folder(name: str, file: str | None) -> bool:
    return (Path(name) / (file or onnx_file_for(name))).is_file()


def _looks_like_repo(name: str) -> bool:
    """A hub repository id is "owner/name"; anything else cannot be downloaded."""
    parts = name.split("/")
    return len(parts) == 2 and all(parts) and not Path(name).is_absolute()
