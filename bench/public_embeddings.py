"""Embeddings of the public benchmarks' prompts, cached under build/ by model and texts.

Each model runs as its name loads it with sentence-transformers, with the model's own query
prefix where it was trained with one, so a rerun reads the cache instead of embedding again.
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
QUERY_PREFIX = {"intfloat/e5-small-v2": "query: "}
BATCH_SIZE = 64


def cache_path(model: str, texts: Sequence[str]) -> Path:
    digest = hashlib.sha256("\x00".join(texts).encode("utf-8")).hexdigest()[:16]
    return CACHE / f"{model.replace('/', '__')}-{len(texts)}-{digest}.npy"


def cached_embeddings(
    model: str, texts: Sequence[str], rows: np.ndarray | None = None
) -> np.ndarray:
    """(n, d) float32 embeddings of ``texts`` (or of ``texts[rows]``) by ``model``, computed
    once per model and texts; the rows of a set already embedded whole are read from it."""
    whole = cache_path(model, texts)
    if whole.exists():
        vectors = np.load(whole)
        return vectors if rows is None else vectors[rows]
    if rows is not None:
        return cached_embeddings(model, [texts[i] for i in rows])
    path = whole
    from sentence_transformers import SentenceTransformer

    encoder = SentenceTransformer(model, device="cpu")
    prefix = QUERY_PREFIX.get(model, "")
    vectors = encoder.encode([prefix + t for t in texts], batch_size=BATCH_SIZE,
                             convert_to_numpy=True, normalize_embeddings=False,
                             show_progress_bar=False).astype(np.float32)
    CACHE.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.npy")
    np.save(partial, vectors)
    partial.replace(path)
    return vectors
