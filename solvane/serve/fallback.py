"""Walking the engine's ranking until an upstream answers, and cooling down failing ones.

The walk stops at the first answer, whatever its status (a 400 of the upstream is the
client's to see), and gives up after ``max_attempts`` calls. Nothing here runs after the
first byte went to the client: the caller streams only what the walk returned.
"""

from __future__ import annotations

import collections
import time
from collections.abc import Awaitable, Callable, Sequence

from solvane.serve import errors, metrics, names
from solvane.serve.upstreams import Answer, UpstreamFailure

Attempt = dict[str, object]


class Cooldowns:
    """Upstreams tried last for ``seconds`` once their recent calls mostly failed.

    Each upstream's calls of the last ``window_s`` are counted in one-second buckets, so
    the decision rests on a rate over time, whatever the concurrency: a run of consecutive
    failures, counted across calls in flight together, would cool down a healthy upstream
    that fails now and then, and under a steady failure rate sooner or later every one.
    """

    def __init__(self, failures: int, seconds: float, *, rate: float = 0.5,
                 window_s: float = 30.0, clock: Callable[[], float] = time.monotonic):
        self.failures = failures
        self.seconds = seconds
        self.rate = rate
        self.window_s = window_s
        self._clock = clock
        # model -> [bucket second, calls, failures] oldest first.
        self._buckets: dict[str, collections.deque[list[int]]] = {}
        self._until: dict[str, float] = {}

    def _count(self, model: str, failed: bool) -> tuple[int, int]:
        now = self._clock()
        second = int(now)
        buckets = self._buckets.setdefault(model, collections.deque())
        while buckets and buckets[0][0] <= now - self.window_s:
            buckets.popleft()
        if not buckets or buckets[-1][0] != second:
            buckets.append([second, 0, 0])
        buckets[-1][1] += 1
        buckets[-1][2] += int(failed)
        return sum(b[1] for b in buckets), sum(b[2] for b in buckets)

    def failed(self, model: str) -> None:
        calls, failures = self._count(model, True)
        if failures >= self.failures and failures >= self.rate * calls:
            self._until[model] = self._clock() + self.seconds
            metrics.COOLED_DOWN.labels(model).set(1)
            # It earns its next cooldown afresh, from calls made after this one.
            self._buckets.pop(model, None)

    def succeeded(self, model: str) -> None:
        self._count(model, False)

    def cooled(self) -> frozenset[str]:
        """The models cooling down now; those whose time is up come back."""
        if not self._until:
            return frozenset()
        now = self._clock()
        for model in [m for m, until in self._until.items() if until <= now]:
            del self._until[model]
            metrics.COOLED_DOWN.labels(model).set(0)
        return frozenset(self._until)

    def order(self, ranking: Sequence[str]) -> list[str]:
        """``ranking`` with the models cooling down moved after every healthy one, each part
        in its own order: a cooled-down upstream stays a last resort, never left out."""
        cooled = self.cooled()
        return [m for m in ranking if m not in cooled] + [m for m in ranking if m in cooled]


async def walk(candidates: Sequence[str], send: Callable[[str], Awaitable[Answer]],
               cooldowns: Cooldowns) -> tuple[str, Answer, list[Attempt]]:
    """The model that answered, its answer and the failed attempts before it, in order.

    Raises GatewayError 504 when every attempt timed out, 502 otherwise.
    """
    attempts: list[Attempt] = []
    for model in candidates:
        try:
            answer = await send(model)
        except UpstreamFailure as failure:
            attempts.append({"model": model, "status": failure.reason})
            metrics.FALLBACKS.labels(model, str(failure.reason)).inc()
            cooldowns.failed(model)
            continue
        cooldowns.succeeded(model)
        return model, answer, attempts
    raise errors.upstreams_failed(
        attempts, timed_out=all(a["status"] == names.FAILED_TIMEOUT for a in attempts))
