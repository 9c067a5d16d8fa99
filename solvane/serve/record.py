"""The account of one request: its log line, its metrics and its place in the in-flight count,
closed exactly once, when the last byte went out (a stream's end, not the handler's)."""

from __future__ import annotations

import time
import uuid
from collections.abc import Callable
from typing import Any

from solvane.serve import errors, logs, metrics

_MAX_ID_LENGTH = 128


class InFlight:
    """The worker's count of requests being answered, which max_in_flight bounds."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.count = 0


class RequestRecord:
    def __init__(self, endpoint: str, request_id: str | None):
        self.endpoint = endpoint
        # A client's own id is kept (cut short: it goes into logs and headers), or one is made.
        self.request_id = (request_id or "")[:_MAX_ID_LENGTH] or uuid.uuid4().hex
        self.started = time.perf_counter()
        self.fields: dict[str, Any] = {}
        self._slot: InFlight | None = None
        self._on_close: list[Callable[[], None]] = []
        self._closed = False

    def take_slot(self, in_flight: InFlight) -> None:
        """Counts this request as in flight until it closes; 429 when the count is full."""
        if in_flight.count >= in_flight.limit:
            raise errors.too_many_in_flight(in_flight.limit)
        in_flight.count += 1
        metrics.IN_FLIGHT.inc()
        self._slot = in_flight

    def on_close(self, callback: Callable[[], None]) -> None:
        """Runs ``callback`` when the request closes (an upstream connection to drop)."""
        self._on_close.append(callback)

    def timed(self, name: str, since: float) -> float:
        """Records the seconds since ``since`` under ``name``; returns now."""
        now = time.perf_counter()
        self.fields[name] = logs.milliseconds(now - since)
        return now

    def close(self, status: int) -> None:
        if self._closed:
            return
        self._closed = True
        if self._slot is not None:
            self._slot.count -= 1
            metrics.IN_FLIGHT.dec()
        for callback in self._on_close:
            callback()
        total = time.perf_counter() - self.started
        metrics.REQUESTS.labels(self.endpoint, str(status)).inc()
        metrics.REQUEST_SECONDS.labels(self.endpoint).observe(total)
        logs.emit("request", request_id=self.request_id, endpoint=self.endpoint, status=status,
                  **self.fields, total_ms=logs.milliseconds(total))
