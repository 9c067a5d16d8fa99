"""Turning prompt texts into embeddings: ONNX Runtime by default, sentence-transformers on
PyTorch where asked, or any callable.

``load_embedder(name)`` gives the embedder of a model by the name users know it (see
``known_models``), ``embed_texts`` runs any embedder over a long list with a progress bar, and
``solvane.embedding.record`` stamps the files they make with the model's name.
"""

from solvane.embedding.base import (
    DEFAULT_BATCH_SIZE,
    EMBED_EXTRA_HINT,
    EMBED_TORCH_EXTRA_HINT,
    CallableEmbedder,
    Embedder,
    TextEmbedding,
    as_embedding_rows,
    embed_texts,
)
from solvane.embedding.known_models import (
    DEFAULT_MODEL,
    KNOWN_MODELS,
    KnownModel,
    OnnxExport,
    TextSettings,
)
from solvane.embedding.loading import RUNTIMES, embedder_from_description, load_embedder

__all__ = [
    "CallableEmbedder", "DEFAULT_BATCH_SIZE", "DEFAULT_MODEL", "EMBED_EXTRA_HINT",
    "EMBED_TORCH_EXTRA_HINT", "Embedder", "KNOWN_MODELS", "KnownModel", "OnnxExport", "RUNTIMES",
    "TextEmbedding", "TextSettings", "as_embedding_rows", "embed_texts",
    "embedder_from_description", "load_embedder",
]
