"""The micro-batcher: concurrent texts go to the embedder together, each caller gets its own
row, an embedder's error reaches every caller of its batch, and no one waits for a batch."""

import asyncio
import threading

import numpy as np
import pytest

pytest.importorskip("starlette")

from solvane.serve.batcher import MicroBatcher  # noqa: E402


class Recording:
    def __init__(self, fail_on=None):
        self.calls = []
        self.threads = set()
        self.fail_on = fail_on
        self.release = threading.Event()

    def __call__(self, texts):
        self.calls.append(list(texts))
        self.threads.add(threading.current_thread().name)
        if self.fail_on in texts:
            raise ValueError(f"cannot embed {self.fail_on!r}")
        return np.array([[len(t), i] for i, t in enumerate(texts)], dtype=float)


def test_concurrent_texts_are_embedded_together_off_the_event_loop():
    embed = Recording()
    texts = [f"text {'x' * i}" for i in range(40)]

    async def run():
        batcher = MicroBatcher(max_batch=16)
        rows = await asyncio.gather(*(batcher.embed(embed, t) for t in texts))
        batcher.close()
        return rows

    rows = asyncio.run(run())
    assert [row[0] for row in rows] == [len(t) for t in texts]  # each caller its own row
    # All 40 were queued before the first call ran: the batches are full but for the last.
    assert [len(call) for call in embed.calls] == [16, 16, 8]
    assert embed.threads == {"embedding_0"}


def test_a_lone_text_goes_at_once_and_errors_reach_their_batch():
    embed = Recording(fail_on="bad")

    async def run():
        batcher = MicroBatcher(max_batch=8)
        alone = await batcher.embed(embed, "alone")
        results = await asyncio.gather(batcher.embed(embed, "good"), batcher.embed(embed, "bad"),
                                       return_exceptions=True)
        after = await batcher.embed(embed, "after")
        batcher.close()
        return alone, results, after

    alone, results, after = asyncio.run(run())
    assert alone[0] == 5 and after[0] == 5
    assert [type(r) for r in results] == [ValueError, ValueError]
    assert str(results[1]) == "cannot embed 'bad'"
    assert embed.calls == [["alone"], ["good", "bad"], ["after"]]


def test_a_cancelled_request_is_not_embedded():
    embed = Recording()

    async def run():
        batcher = MicroBatcher()
        gone = asyncio.ensure_future(batcher.embed(embed, "gone"))
        kept = asyncio.ensure_future(batcher.embed(embed, "kept"))
        await asyncio.sleep(0)  # both queued, the embedding not started yet
        gone.cancel()
        row = await kept
        batcher.close()
        return row

    assert asyncio.run(run())[0] == 4
    assert embed.calls == [["kept"]]


@pytest.mark.parametrize("seconds_by_size, max_batch, expected", [
    ({}, 64, 64),                                  # nothing measured: batches as large as queued
    ({1: 0.005, 2: 0.010}, 64, 1),                 # two at once cost two single calls
    ({1: 0.005, 2: 0.006, 4: 0.012}, 64, 2),       # doubling to 4 paid nothing more
    ({1: 0.005, 2: 0.006, 4: 0.007}, 64, 64),      # every size seen paid; larger not tried
    ({1: 0.005, 2: 0.006, 4: 0.007}, 3, 3),        # never past max_batch
    ({1: 0.005, 2: 0.006, 4: 0.013, 8: 0.016}, 64, 8),  # a noisy 4 does not hide 8's gain
    ({1: 0.005, 2: 0.0095, 8: 0.036}, 64, 1),      # 8 pays against 2, not against 1
], ids=["unmeasured", "no gain", "gain stops at 2", "gain so far", "capped", "noisy step",
        "against the best"])
def test_a_batch_grows_only_while_a_larger_one_was_seen_to_pay(seconds_by_size, max_batch,
                                                              expected):
    from solvane.serve.batcher import BatchCosts

    costs = BatchCosts()
    for size, seconds in seconds_by_size.items():
        costs.record(size, seconds)
    assert costs.best_size(max_batch) == expected


def test_a_batch_that_did_not_pay_is_not_run_again():
    embed = Recording()

    async def run():
        batcher = MicroBatcher(max_batch=8)
        # Measured before: two texts at once took far longer than two calls of one (by so
        # much that the calls made here, however slow a loaded machine makes them, keep it).
        batcher.costs.record(1, 0.001)
        batcher.costs.record(2, 0.2)
        await asyncio.gather(*(batcher.embed(embed, f"t{i}") for i in range(5)))
        batcher.close()

    asyncio.run(run())
    # All five were queued before the first call: without the measure they would go as one.
    assert [len(call) for call in embed.calls] == [1, 1, 1, 1, 1]


def test_a_long_text_runs_alone_and_its_neighbours_keep_their_order():
    from solvane.serve.batcher import LONG_TEXT_CHARS

    embed = Recording()
    release = threading.Event()
    long_text = "y" * (LONG_TEXT_CHARS + 1)

    def gated(texts):
        release.wait(5)
        return embed(texts)

    async def run():
        batcher = MicroBatcher(max_batch=8)
        first = asyncio.ensure_future(batcher.embed(gated, "first"))
        await asyncio.sleep(0.05)
        queued = [asyncio.ensure_future(batcher.embed(gated, t))
                  for t in ("a", "b", long_text, "c", "d")]
        release.set()
        rows = await asyncio.gather(first, *queued)
        batcher.close()
        return rows

    rows = asyncio.run(run())
    assert [row[0] for row in rows] == [5, 1, 1, LONG_TEXT_CHARS + 1, 1, 1]
    assert embed.calls == [["first"], ["a", "b"], [long_text], ["c", "d"]]
