"""Walking the engine's ranking until an upstream answers, and cooling down failing ones.

The walk stops at the first answer, whatever its status (a 400 of the upstream is the
client's to see), and gives up after ``max_attempts`` calls. Nothing here runs after the
first byte went to the client: the caller streams only what the walk returned.
"""

from __future__ import annotations

import time
from collections.abc import Awaitable, Callable, Sequence

from solvane.serve import errors, metrics, names
from solvane.serve.upstreams import Answer, UpstreamFailure

Attempt = dict[str, object]


class Cooldowns:
    """Upstreams left out of routing for ``seconds`` after ``failures`` failures in a row."""

    def __init__(self, failures: int, seconds: float,
                 clock: Callable[[], float] = time.monotonic):
        self.failures = failures
        self.seconds = seconds
        self._clock = clock
        self._in_a_row: dict[str, int] = {}
        self._until: dict[str, float] = {}

    def failed(self, model: str) -> None:
        count = self._in_a_row.get(model, 0) + 1
        if count >= self.failures:
            self._until[model] = self._clock() + self.seconds
            metrics.COOLED_DOWN.labels(model).set(1)
            count = 0
        self._in_a_row[model] = count

    def succeeded(self, model: str) -> None:
        self._in_a_row.pop(model, None)

    def cooled(self) -> frozenset[str]:
        """The models cooling down now; those whose time is up come back."""
        if not self._until:
            return frozenset()
        now = self._clock()
        for model in [m for m, until in self._until.items() if until <= now]:
            del self._until[model]
            metrics.COOLED_DOWN.labels(model).set(0)
        return frozenset(self._until)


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
