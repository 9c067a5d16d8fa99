"""The embedders under their earlier import path; they live in ``solvane.embedding``."""

from solvane.embedding import (
    DEFAULT_MODEL,
    EMBED_EXTRA_HINT,
    CallableEmbedder,
    Embedder,
    TextEmbedding,
    as_embedding_rows,
    embed_texts,
    load_embedder,
)
from solvane.embedding.onnx_runtime import OnnxEmbedder
from solvane.embedding.torch_runtime import SentenceTransformerEmbedder

__all__ = [
    "CallableEmbedder", "DEFAULT_MODEL", "EMBED_EXTRA_HINT", "Embedder", "OnnxEmbedder",
    "SentenceTransformerEmbedder", "TextEmbedding", "as_embedding_rows", "embed_texts",
    "load_embedder",
]
