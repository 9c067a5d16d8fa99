"""One call to one upstream: the pooled aiohttp session, its timeouts, the stream's start.

An attempt fails (and the caller may try the next model) on a connection failure, on no
answer within the upstream's timeouts, on 429 and 5xx, and on a stream that ends before its
first event. Once an :class:`Answer` is returned, nothing more is retried.

The timeouts: ``connect_timeout_s`` to open the connection, ``first_byte_s`` to the answer's
status and headers, ``timeout_s`` for each pause between the answer's chunks after that, and
``total_timeout_s`` from sending to the last byte, a stream's end included. No answer is
read past ``max_bytes``.
"""

from __future__ import annotations

import asyncio
import dataclasses
from collections.abc import AsyncIterator

import aiohttp

from solvane.serve import errors, names
from solvane.serve.config import Upstream
from solvane.serve.sse import first_event_end

# Answers worth another model: rate limits and the upstream's own failures.
_RETRYABLE = frozenset({429}) | frozenset(range(500, 600))


class UpstreamFailure(Exception):
    """An attempt that gave no usable answer; ``reason`` is its status or how it failed."""

    def __init__(self, reason: int | str):
        super().__init__(str(reason))
        self.reason = reason


@dataclasses.dataclass
class _Reading:
    """What bounds the reading of one answer: its upstream's timeouts and the size cap."""

    upstream: Upstream
    deadline: float
    max_bytes: int
    read: int = 0

    async def chunk(self, response: aiohttp.ClientResponse) -> bytes:
        """The next bytes of the answer, b"" at its end; raises TimeoutError after a pause
        longer than ``timeout_s`` or past the deadline, GatewayError past the size cap."""
        loop = asyncio.get_running_loop()
        async with asyncio.timeout_at(min(self.deadline, loop.time() + self.upstream.timeout_s)):
            data = await response.content.readany()
        self.read += len(data)
        if self.read > self.max_bytes:
            raise errors.upstream_too_large(self.upstream.model_id, self.max_bytes)
        return data


@dataclasses.dataclass
class Answer:
    status: int
    content_type: str
    # A whole answer, or, when streaming, the bytes read so far (at least the first event)
    # with the rest still to come from ``response``.
    body: bytes
    response: aiohttp.ClientResponse | None = None
    reading: _Reading | None = None

    async def rest(self) -> AsyncIterator[bytes]:
        """The stream's remaining bytes as they arrive, within the upstream's bounds; the
        connection is closed at the end, also when the client goes away first."""
        assert self.response is not None and self.reading is not None
        try:
            while chunk := await self.reading.chunk(self.response):
                yield chunk
        finally:
            self.response.close()

    def close(self) -> None:
        """Drops the upstream connection of a stream that will not be read to its end."""
        _close(self.response)


class UpstreamClient:
    """The connection pool shared by every request of one worker."""

    def __init__(self, max_bytes: int = 16_777_216) -> None:
        self._session: aiohttp.ClientSession | None = None
        self.max_bytes = max_bytes

    async def start(self) -> None:
        connector = aiohttp.TCPConnector(limit=0, ttl_dns_cache=300, keepalive_timeout=60)
        self._session = aiohttp.ClientSession(connector=connector,
                                              timeout=aiohttp.ClientTimeout(total=None))

    async def close(self) -> None:
        if self._session is not None:
            await self._session.close()

    async def send(self, upstream: Upstream, payload: bytes, stream: bool,
                   request_id: str) -> Answer:
        """The upstream's answer to ``payload``; raises UpstreamFailure when it may be retried,
        GatewayError when it is larger than ``max_bytes``."""
        assert self._session is not None
        headers = {"Content-Type": "application/json",
                   "Accept": "text/event-stream" if stream else "application/json",
                   names.HEADER_REQUEST_ID: request_id}
        if upstream.api_key:
            headers["Authorization"] = f"Bearer {upstream.api_key}"
        loop = asyncio.get_running_loop()
        reading = _Reading(upstream, loop.time() + upstream.total_timeout_s, self.max_bytes)
        response: aiohttp.ClientResponse | None = None
        try:
            async with asyncio.timeout_at(min(reading.deadline,
                                              loop.time() + upstream.first_byte_s)):
                response = await self._session.post(
                    upstream.chat_url, data=payload, headers=headers,
                    timeout=aiohttp.ClientTimeout(total=None,
                                                  sock_connect=upstream.connect_timeout_s))
            content_type = response.headers.get("Content-Type", "application/json")
            if response.status in _RETRYABLE:
                raise UpstreamFailure(response.status)
            declared = response.content_length
            if declared is not None and declared > self.max_bytes:
                raise errors.upstream_too_large(upstream.model_id, self.max_bytes)
            if not stream or response.status >= 300 \
                    or not content_type.startswith("text/event-stream"):
                body = await _whole(response, reading)
                response.release()
                return Answer(response.status, content_type, body)
            return Answer(response.status, content_type, await _first_event(response, reading),
                          response, reading)
        except TimeoutError:
            _close(response)
            raise UpstreamFailure(names.FAILED_TIMEOUT) from None
        except (aiohttp.ClientError, OSError):
            _close(response)
            raise UpstreamFailure(names.FAILED_CONNECTION) from None
        except BaseException:
            # A retryable status, too large an answer, or the client gone (cancelled): the
            # connection is dropped.
            _close(response)
            raise


async def _whole(response: aiohttp.ClientResponse, reading: _Reading) -> bytes:
    chunks = []
    while chunk := await reading.chunk(response):
        chunks.append(chunk)
    return b"".join(chunks)


async def _first_event(response: aiohttp.ClientResponse, reading: _Reading) -> bytes:
    buffer = b""
    while first_event_end(buffer) < 0:
        try:
            chunk = await reading.chunk(response)
        except aiohttp.ClientPayloadError:
            chunk = b""
        if not chunk:
            raise UpstreamFailure(names.FAILED_STREAM)
        buffer += chunk
    return buffer


def _close(response: aiohttp.ClientResponse | None) -> None:
    if response is not None:
        response.close()
