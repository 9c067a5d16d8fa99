"""A model's tokenizer.json, read by the ``tokenizers`` library whichever major it is.

tokenizers 0.x edits a ``Tokenizer`` in place (``enable_truncation``, ``no_padding``) and
encodes with that same object. 1.x sets truncation and padding as properties of an editable
``Tokenizer`` and encodes with the immutable ``CompiledTokenizer`` that ``compile()`` builds.
``TextTokenizer`` takes the one path the installed library offers, so the embedder above it
reads ``ids`` and ``type_ids`` of each encoding the same way on both.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

# A length for a tokenizer file that sets none: what BERT-like exports accept.
FALLBACK_MAX_LENGTH = 512


class TextTokenizer:
    """The tokenizer of ``path`` cutting at ``max_length`` tokens and never padding.

    ``max_length`` None keeps the file's own limit (512 where it sets none). Padding is the
    caller's: it pads each batch to its own longest text.
    """

    def __init__(self, tokenizers: Any, path: str, max_length: int | None):
        editable = tokenizers.Tokenizer.from_file(path)
        limit = max_length or _file_limit(editable) or FALLBACK_MAX_LENGTH
        if hasattr(editable, "compile"):  # tokenizers 1.x
            editable.truncation = tokenizers.Truncation(max_length=limit)
            editable.padding = None
            self._encoder = editable.compile()
        else:
            editable.enable_truncation(max_length=limit)
            editable.no_padding()
            self._encoder = editable
        self._max_length = limit

    @property
    def max_length(self) -> int:
        """Tokens kept of a text, its special tokens included."""
        return self._max_length

    def encode_batch(self, texts: Sequence[str]) -> list[Any]:
        """One encoding per text, each with ``ids`` and ``type_ids`` of its own length."""
        return self._encoder.encode_batch(list(texts))


def _file_limit(editable: Any) -> int | None:
    """The truncation length the tokenizer file sets (a dict in 0.x, an object in 1.x)."""
    truncation = editable.truncation
    if truncation is None:
        return None
    return truncation["max_length"] if isinstance(truncation, dict) else truncation.max_length
