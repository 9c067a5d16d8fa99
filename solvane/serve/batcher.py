"""Texts of concurrent requests embedded together, in one thread off the event loop.

No request waits for a batch to fill: a text that arrives while the embedder is idle goes at
once; texts that arrive while it works wait for that call to end and then go together. Under
load the batches grow by themselves, and one model call serves many requests.

On a CPU a batch pays only where one call of n texts takes less than n calls of one: past
that size it adds queueing and no throughput (every text of a batch waits for the last).
So the batcher measures the seconds per text of the batches it runs, by size (powers of
two), and batches at the size measured cheapest per text, a larger size counting as cheaper
only when it saves at least ``_GAIN``; a size not measured yet is tried while each step so
far paid, and now and then one size up is measured again. A long text is run on
its own: in a batch every text is padded to the longest, so it would make every neighbour
pay for its tokens.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

EmbedFunction = Callable[[Sequence[str]], np.ndarray]
# Characters past which a text is embedded alone: about 400 tokens of English, past the
# token limit of the small models, so such a text runs at the model's full length.
LONG_TEXT_CHARS = 2048
# A size must cost this share less per text than half of it to be used.
_GAIN = 0.1
# One batch in this many may be twice the chosen size, to measure it again.
_EXPLORE_EVERY = 32
# Weight of the newest batch in the running seconds per text of its size.
_NEWEST = 0.2

_Entry = tuple[EmbedFunction, str, "asyncio.Future[Any]"]


class BatchCosts:
    """Running seconds per text of the batches run, by size class (a power of two)."""

    def __init__(self) -> None:
        self._per_text: dict[int, float] = {}

    def record(self, size: int, seconds: float) -> None:
        size_class = _size_class(size)
        per_text = seconds / size
        old = self._per_text.get(size_class)
        self._per_text[size_class] = per_text if old is None else (
            (1 - _NEWEST) * old + _NEWEST * per_text)

    def best_size(self, max_batch: int) -> int:
        """The size up to ``max_batch`` to batch at: the smallest of those measured cheapest
        per text, where a larger size must cost ``_GAIN`` less than the best smaller one to
        be preferred; sizes not measured yet are tried while every step so far paid."""
        chosen, chosen_cost, all_paid = 1, self._per_text.get(1), True
        size = 1
        while size < max_batch:
            size = min(size * 2, max_batch)
            cost = self._per_text.get(size)
            if cost is None:
                if not all_paid:
                    break
                chosen = size  # not measured: tried, as long as batching has paid so far
            elif chosen_cost is None or cost < (1 - _GAIN) * chosen_cost:
                chosen, chosen_cost = size, cost
            else:
                all_paid = False
        return chosen


class MicroBatcher:
    """Embeds texts with the function each caller names, batching the calls that queue up."""

    def __init__(self, max_batch: int = 64, on_batch: Callable[[int, float], None] | None = None):
        self.max_batch = max_batch
        self.costs = BatchCosts()
        self._batches = 0
        self._on_batch = on_batch
        # One thread: the models parallelise inside a call; two calls at once would only
        # compete for the same cores.
        self._pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="embedding")
        self._pending: collections.deque[_Entry] = collections.deque()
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
                limit = self.costs.best_size(self.max_batch)
                self._batches += 1
                if self._batches % _EXPLORE_EVERY == 0:
                    # Now and then one size up, so a measure spoilt by a noisy neighbour on the
                    # CPU does not keep the batches small for good.
                    limit = min(2 * limit, self.max_batch)
                batch = self._take_batch(limit)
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
                seconds = loop.time() - started
                if not _is_long(texts[0]):
                    self.costs.record(len(texts), seconds)
                if self._on_batch is not None:
                    self._on_batch(len(texts), seconds)
                for i, (_, _, future) in enumerate(batch):
                    if not future.done():
                        future.set_result(rows[i])
        finally:
            self._running = False

    def _take_batch(self, limit: int) -> list[_Entry]:
        # Requests whose client has gone are dropped here instead of being embedded; a batch
        # holds one function only (a reload swaps it), so it stops at the first other one,
        # and a long text goes alone, so it stops there too (first come, first served).
        batch: list[_Entry] = []
        while self._pending and len(batch) < limit:
            function, text, future = self._pending[0]
            if future.done():
                self._pending.popleft()
                continue
            if batch and (function != batch[0][0] or _is_long(text)):
                break
            batch.append(self._pending.popleft())
            if _is_long(text):
                break
        return batch

    def close(self) -> None:
        self._pool.shutdown(wait=False, cancel_futures=True)


def _size_class(size: int) -> int:
    return 1 << (size.bit_length() - 1)


def _is_long(text: str) -> bool:
    return len(text) > LONG_TEXT_CHARS
