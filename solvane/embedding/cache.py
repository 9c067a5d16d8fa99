"""Embeddings of texts seen before, kept so a repeated prompt skips the model.

A bounded LRU keyed by the model and a hash of the text: the same prompt sent again (a
retry, a system prompt shared by many requests, a health check) costs a dictionary lookup
instead of a model run. The rows are kept as the engine saw them (normalised, in its
precision), so the entries belong to one embedder and one way of preparing its rows: the
cache is emptied whenever that ``scope`` changes, as on a reload with another model.
"""

from __future__ import annotations

import collections
import hashlib
import threading
from collections.abc import Callable, Hashable, Sequence

import numpy as np
import numpy.typing as npt

Rows = npt.NDArray[np.floating]
# The scope of a call that does not name one: the cache's current scope.
_CURRENT: Hashable = object()


def text_key(text: str) -> bytes:
    """128 bits of BLAKE2 of the text: a collision would need about 2^64 distinct prompts."""
    return hashlib.blake2b(text.encode("utf-8", "surrogatepass"), digest_size=16).digest()


class EmbeddingCache:
    """At most ``max_entries`` rows, the least recently used dropped first; 0 keeps none.

    Safe to share between threads: every read and write holds one lock, and the model runs
    outside it.
    """

    def __init__(self, max_entries: int):
        if max_entries < 0:
            raise ValueError(f"max_entries must be at least 0, got {max_entries}")
        self.max_entries = max_entries
        self.hits = 0
        self.misses = 0
        self._rows: collections.OrderedDict[tuple[str, bytes], Rows] = collections.OrderedDict()
        self._scope: Hashable = None
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._rows)

    def use_scope(self, scope: Hashable) -> None:
        """Empties the cache when ``scope`` (the embedder and how its rows are prepared)
        differs from the one its entries were made under."""
        with self._lock:
            if scope != self._scope:
                self._rows.clear()
                self._scope = scope

    def get(self, model: str, text: str, scope: Hashable = _CURRENT) -> Rows | None:
        """The row kept for ``text`` by ``model``, counted as a hit or a miss; a ``scope``
        other than the current one empties the cache first."""
        key = (model, text_key(text))
        with self._lock:
            if scope is not _CURRENT and scope != self._scope:
                self._rows.clear()
                self._scope = scope
            row = self._rows.get(key)
            if row is None:
                self.misses += 1
                return None
            self._rows.move_to_end(key)
            self.hits += 1
        return row.copy()  # the caller's own, writable (the engine takes no read-only array)

    def put(self, model: str, text: str, row: Rows, scope: Hashable = _CURRENT) -> None:
        """Keeps ``row``; not when ``scope`` is no longer current (a row computed before a
        reload, arriving after it)."""
        if self.max_entries == 0:
            return
        key = (model, text_key(text))
        kept = np.array(row, copy=True)
        kept.flags.writeable = False  # a caller changing its answer must not change the cache
        with self._lock:
            if scope is not _CURRENT and scope != self._scope:
                return
            self._rows[key] = kept
            self._rows.move_to_end(key)
            while len(self._rows) > self.max_entries:
                self._rows.popitem(last=False)

    def rows(self, model: str, texts: Sequence[str],
             embed: Callable[[Sequence[str]], Rows]) -> Rows:
        """One row per text: kept rows for the texts seen, one ``embed`` call for the rest."""
        if not texts:
            return embed(texts)
        found = [self.get(model, text) for text in texts]
        missing = [i for i, row in enumerate(found) if row is None]
        fresh = embed([texts[i] for i in missing]) if missing else None
        if fresh is not None:
            for i, row in zip(missing, fresh):
                self.put(model, texts[i], row)
                found[i] = row
        return np.stack(found)  # type: ignore[arg-type]
