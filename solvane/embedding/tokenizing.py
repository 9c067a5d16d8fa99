"""A model's tokenizer.json, read by the ``tokenizers`` library whichever major it is.

tokenizers 0.x edits a ``Tokenizer`` in place (``enable_truncation``, ``no_padding``) and
encodes with that same object. 1.x sets truncation and padding as properties of an editable
``Tokenizer`` and encodes with the immutable ``CompiledTokenizer`` that ``compile()`` builds.
``TextTokenizer`` takes the one path the installed library offers, so the embedder above it
reads ``ids`` and ``type_ids`` of each encoding the same way on both.

A text is cut before it is tokenised: the tokenizer reads the whole text whatever the limit,
so a 10 MB prompt would cost seconds and gigabytes to keep 256 tokens. The cut keeps
``CHARS_PER_TOKEN`` characters per token of the limit, ending at a space, and a text whose
cut gives fewer tokens than the limit is tokenised again with twice as much, until it reaches
the limit or is whole: what the model reads is exactly what the uncut text would give. Only
a text whose first ``2 ** MAX_WIDENINGS`` times as many characters still hold fewer tokens
than the limit (tens of thousands of spaces, say) is cut there all the same.
"""

from __future__ import annotations

import os
import re
from collections.abc import Sequence
from typing import Any

# A length for a tokenizer file that sets none: what BERT-like exports accept.
FALLBACK_MAX_LENGTH = 512
# Characters kept per token of the limit: four times what one token spans in English text,
# so the second pass is for texts of long runs of spaces or symbols only.
CHARS_PER_TOKEN = 16
MAX_WIDENINGS = 4
_LAST_SPACE = re.compile(r"\s\S*\Z")


def cut_text(text: str, characters: int) -> str:
    """``text`` up to ``characters`` long, ending before the word the bound falls in, so
    its tokens are the first tokens of the whole text."""
    if len(text) <= characters:
        return text
    head = text[:characters + 1]
    space = _LAST_SPACE.search(head)
    return head[:space.start()] if space is not None and space.start() > 0 else head[:-1]


class TextTokenizer:
    """The tokenizer of ``path`` cutting at ``max_length`` tokens and never padding.

    ``max_length`` None keeps the file's own limit (512 where it sets none). Padding is the
    caller's: it pads each batch to its own longest text. ``threads`` bounds the library's
    own threads for a batch, for the whole process (the library keeps one pool); None
    leaves them as they are (every CPU).
    """

    def __init__(self, tokenizers: Any, path: str, max_length: int | None,
                 threads: int | None = None):
        if threads is not None:
            _limit_threads(tokenizers, threads)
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

    @property
    def character_bound(self) -> int:
        """Characters of a text tokenised at first (see the module's note)."""
        return self._max_length * CHARS_PER_TOKEN

    def encode_batch(self, texts: Sequence[str]) -> list[Any]:
        """One encoding per text, each with ``ids`` and ``type_ids`` of its own length."""
        bound = self.character_bound
        encodings: list[Any] = list(
            self._encoder.encode_batch([cut_text(text, bound) for text in texts]))
        short = [i for i, text in enumerate(texts)
                 if len(text) > bound and len(encodings[i].ids) < self._max_length]
        for _ in range(MAX_WIDENINGS):
            if not short:
                break
            bound *= 2
            again = self._encoder.encode_batch([cut_text(texts[i], bound) for i in short])
            for i, encoding in zip(short, again):
                encodings[i] = encoding
            short = [i for i, encoding in zip(short, again)
                     if len(texts[i]) > bound and len(encoding.ids) < self._max_length]
        return encodings

    def count_at_limit(self, texts: Sequence[str]) -> int:
        """How many of ``texts`` fill the token limit: those longer are cut to it."""
        return sum(len(encoding.ids) >= self._max_length
                   for encoding in self.encode_batch(texts))


def _limit_threads(tokenizers: Any, threads: int) -> None:
    """One thread per worker means the tokenizer's too: a pool of every CPU in each of
    several workers only makes them queue behind each other."""
    if hasattr(tokenizers, "set_max_threads"):  # tokenizers 1.x
        tokenizers.set_max_threads(threads)
    elif threads == 1:  # 0.x reads this before each batch; it has no count of its own
        os.environ["TOKENIZERS_PARALLELISM"] = "false"


def _file_limit(editable: Any) -> int | None:
    """The truncation length the tokenizer file sets (a dict in 0.x, an object in 1.x)."""
    truncation = editable.truncation
    if truncation is None:
        return None
    return int(truncation["max_length"] if isinstance(truncation, dict)
               else truncation.max_length)
