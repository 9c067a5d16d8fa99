"""Texts of concurrent requests embedded together, in one thread off the event loop.

No request waits for a batch to fill: a text that arrives while the embedder is idle goes at
once; texts that arrive while it works wait for that call to end and then go together. Under
load the batches grow by themselves, and one model call serves many requests.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

EmbedFunction = Callable[[Sequence[str]], np.ndarray]


class MicroBatcher:
    """Embeds texts with the function each caller names, batching the calls that queue up."""

    def __init__(self, max_batch: int = 64, on_batch: Callable[[int, float], None] | None = None):
        self.max_batch = max_batch
        self._on_batch = on_batch
        # One thread: the models parallelise inside a call; two calls at once would only
        # compete for the same cores.
        self._pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="embedding")
        self._pending: collections.deque[tuple[EmbedFunction, str, asyncio.Future[Any]]] = \
            collections.deque()
        self._running = False

    async def embed(self, function: EmbedFunction, text: str) -> np.ndarray:
        """The row ``function`` gives for ``text``, computed in a batch with its neighbours."""
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        self._pending.append((function, text, future))
        if not self._running:
            self._running = True
            asyncio.get_running_loop().create_task(self._drain())
        row: np.ndarray = await future
        return row

    async def _drain(self) -> None:
        loop = asyncio.get_running_loop()
        try:
            while self._pending:
                batch = self._take_batch()
                if not batch:
                    continue
                function = batch[0][0]
                texts = [text for _, text, _ in batch]
                started = loop.time()
                try:
                    rows = await loop.run_in_executor(self._pool, function, texts)
                except Exception as error:  # the callers get the embedder's own error
                    for _, _, future in batch:
                        if not future.done():
                            future.set_exception(error)
                    continue
                if self._on_batch is not None:
                    self._on_batch(len(texts), loop.time() - started)
                for i, (_, _, future) in enumerate(batch):
                    if not future.done():
                        future.set_result(rows[i])
        finally:
            self._running = False

    def _take_batch(self) -> list[tuple[EmbedFunction, str, asyncio.Future[Any]]]:
        # Requests whose client has gone are dropped here instead of being embedded; a batch
        # holds one function only (a reload swaps it), so it stops at the first other one.
        batch: list[tuple[EmbedFunction, str, asyncio.Future[Any]]] = []
        while self._pending and len(batch) < self.max_batch:
            function, text, future = self._pending[0]
            if future.done():
                self._pending.popleft()
                continue
            if batch and function != batch[0][0]:
                break
            batch.append(self._pending.popleft())
        return batch

    def close(self) -> None:
        self._pool.shutdown(wait=False, cancel_futures=True)
