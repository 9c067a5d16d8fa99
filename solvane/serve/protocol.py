"""uvicorn's httptools protocol with the bounds it leaves out: how long a client may take to
send its headers, how many bytes they may take and how many there may be.

uvicorn reads headers for as long as a client takes and of any size: one header of 100 MB is
held whole before the app could refuse it. These checks run as the bytes arrive, before the
app (and so before the client key is checked) sees the request, and answer 408 or 431 in
OpenAI's error shape with the connection closed. The body's own deadline is the app's.
"""

from __future__ import annotations

import asyncio
import dataclasses
import http
from typing import Any

from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

from solvane.serve import errors, logs, metrics

# The attribute of uvicorn's Config that carries the limits to every worker's protocol.
LIMITS_ATTRIBUTE = "solvane_header_limits"
# The endpoint label of requests refused before they reach the app.
ENDPOINT = "connection"
# How long a refused connection is drained before it is closed.
_LINGER_S = 2.0


@dataclasses.dataclass(frozen=True)
class HeaderLimits:
    read_timeout_s: float = 5.0
    max_header_bytes: int = 65_536
    max_headers: int = 100


class BoundedHttpToolsProtocol(HttpToolsProtocol):
    def __init__(self, config: Any, *args: Any, **kwargs: Any) -> None:
        super().__init__(config, *args, **kwargs)
        self.limits: HeaderLimits = getattr(config, LIMITS_ATTRIBUTE, HeaderLimits())
        self._in_headers = False
        self._header_bytes = 0
        self._n_headers = 0
        self._header_timer: asyncio.TimerHandle | None = None
        self._refused = False

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        # A connection that sends nothing at all is bound by the same deadline.
        self._start_headers()

    def connection_lost(self, exc: Exception | None) -> None:
        self._stop_timer()
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        if self._refused:
            return
        if self._in_headers:
            room = self.limits.max_header_bytes - self._header_bytes
            self._header_bytes += len(data)
            if len(data) > room:
                # Parsed only as far as the bound: headers that end within it go on.
                if room > 0:
                    super().data_received(data[:room])
                if self._in_headers and not self._refused:
                    self._refuse(errors.headers_too_large(self.limits.max_header_bytes,
                                                          self.limits.max_headers))
                    return
                data = data[room:]
        super().data_received(data)
        if self._refused and not self.transport.is_closing():
            self._refuse(errors.headers_too_large(self.limits.max_header_bytes,
                                                  self.limits.max_headers))

    def on_message_begin(self) -> None:
        super().on_message_begin()
        if not self._in_headers:  # the next request on a kept-alive connection
            self._start_headers()

    def on_header(self, name: bytes, value: bytes) -> None:
        self._n_headers += 1
        if self._n_headers > self.limits.max_headers:
            self._refused = True
            return
        super().on_header(name, value)

    def on_headers_complete(self) -> None:
        self._in_headers = False
        self._stop_timer()
        if not self._refused:
            super().on_headers_complete()

    def on_body(self, body: bytes) -> None:
        if not self._refused:
            super().on_body(body)

    def on_message_complete(self) -> None:
        if not self._refused:
            super().on_message_complete()

    def _start_headers(self) -> None:
        self._in_headers = True
        self._header_bytes = self._n_headers = 0
        self._stop_timer()
        self._header_timer = self.loop.call_later(self.limits.read_timeout_s,
                                                  self._headers_too_slow)

    def _stop_timer(self) -> None:
        if self._header_timer is not None:
            self._header_timer.cancel()
            self._header_timer = None

    def _headers_too_slow(self) -> None:
        self._header_timer = None
        if self._in_headers and not self._refused and not self.transport.is_closing():
            self._refuse(errors.request_timeout(self.limits.read_timeout_s))

    def _refuse(self, error: errors.GatewayError) -> None:
        self._refused = True
        self._stop_timer()
        body = error.body()
        head = (f"HTTP/1.1 {error.status} {http.HTTPStatus(error.status).phrase}\r\n"
                "content-type: application/json\r\n"
                f"content-length: {len(body)}\r\n"
                "connection: close\r\n\r\n").encode("ascii")
        self.transport.write(head + body)
        # Closed after a short linger, reading and dropping what the client still sends: a
        # close with its bytes unread would reset the connection and lose the answer.
        if self.transport.can_write_eof():
            self.transport.write_eof()
        self.loop.call_later(_LINGER_S, self.transport.close)
        metrics.REQUESTS.labels(ENDPOINT, str(error.status)).inc()
        logs.emit("request", endpoint=ENDPOINT, status=error.status, error=error.code)
