"""Embeddings of the public benchmarks' prompts, cached under build/ by model, runtime and texts.

Each model is loaded as ``solvane embed`` loads it (``solvane.embedding.load_embedder``): on
ONNX Runtime where the package knows a checked export of the model, else on
sentence-transformers, with the model's own query prefix and token limit either way. A rerun
reads the cache instead of embedding again.
"""

from __future__ import annotations

import hashlib
from collections.abc import Sequence
from pathlib import Path

import numpy as np

CACHE = Path(__file__).resolve().parent.parent / "build" / "public-bench" / "embeddings"
EMBEDDING_MODELS = (
    "sentence-transformers/all-MiniLM-L6-v2",
    "sentence-transformers/all-MiniLM-L12-v2",
    "sentence-transformers/all-mpnet-base-v2",
    "intfloat/e5-small-v2",
)
BATCH_SIZE = 64
RUNTIME = "auto"


def resolved_runtime(model: str, runtime: str) -> str:
    """The runtime "auto" picks for ``model``: ONNX Runtime where an export is known."""
    from solvane.embedding.known_models import onnx_export_for

    if runtime != "auto":
        return runtime
    return "onnx" if onnx_export_for(model) is not None else "sentence-transformers"


# Published int8 exports of the known models, by the fp32 model's name: another model (other
# vectors), measured beside it. The others have none to download.
INT8_EXPORTS = {
    "sentence-transformers/all-MiniLM-L6-v2": ("Xenova/all-MiniLM-L6-v2",
                                               "onnx/model_quantized.onnx"),
}


def cache_path(model: str, texts: Sequence[str], runtime: str, variant: str = "") -> Path:
    digest = hashlib.sha256("\x00".join(texts).encode("utf-8")).hexdigest()[:16]
    runtime_name = "onnx" if variant else resolved_runtime(model, runtime)
    name = f"{model.replace('/', '__')}-{runtime_name}{'-' + variant if variant else ''}"
    return CACHE / f"{name}-{len(texts)}-{digest}.npy"


def cached_int8_embeddings(model: str, texts: Sequence[str]) -> np.ndarray:
    """(n, d) float32 embeddings of ``texts`` by the published int8 export of ``model`` (see
    INT8_EXPORTS), with the fp32 model's text settings, cached as ``cached_embeddings``."""
    from solvane.embedding import embed_texts, load_embedder
    from solvane.embedding.known_models import settings_for

    path = cache_path(model, texts, "onnx", "int8")
    if path.exists():
        return np.load(path)
    repo, file = INT8_EXPORTS[model]
    embedder = load_embedder(f"{model}:int8", repo, runtime="onnx", file=file,
                             settings=settings_for(model), batch_size=BATCH_SIZE)
    vectors = np.asarray(embed_texts(embedder, texts, batch_size=BATCH_SIZE, progress=False),
                         dtype=np.float32)
    _store(path, vectors)
    return vectors


def _store(path: Path, vectors: np.ndarray) -> None:
    CACHE.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.npy")
    np.save(partial, vectors)
    partial.replace(path)


def cached_embeddings(
    model: str, texts: Sequence[str], rows: np.ndarray | None = None,
    runtime: str | None = None,
) -> np.ndarray:
    """(n, d) float32 embeddings of ``texts`` (or of ``texts[rows]``) by ``model``, computed
    once per model, runtime and texts; the rows of a set already embedded whole are read
    from it. ``runtime`` defaults to ``RUNTIME``, which the benchmark's --runtime sets."""
    runtime = runtime or RUNTIME
    whole = cache_path(model, texts, runtime)
    if whole.exists():
        vectors = np.load(whole)
        return vectors if rows is None else vectors[rows]
    if rows is not None:
        return cached_embeddings(model, [texts[i] for i in rows], runtime=runtime)
    from solvane.embedding import embed_texts, load_embedder

    embedder = load_embedder(model, runtime=resolved_runtime(model, runtime),
                             batch_size=BATCH_SIZE)
    vectors = np.asarray(embed_texts(embedder, texts, batch_size=BATCH_SIZE, progress=False),
                         dtype=np.float32)
    _store(whole, vectors)
    return vectors
