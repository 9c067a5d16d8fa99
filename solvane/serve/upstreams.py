"""One call to one upstream: the pooled aiohttp session, its timeouts, the stream's start.

An attempt fails (and the caller may try the next model) on a connection failure, on no
answer within the upstream's ``timeout_s``, on 429 and 5xx, and on a stream that ends before
its first event. Once an :class:`Answer` is returned, nothing more is retried.
"""

from __future__ import annotations

import asyncio
import dataclasses
from collections.abc import AsyncIterator

import aiohttp

from solvane.serve import names
from solvane.serve.config import Upstream
from solvane.serve.sse import first_event_end

# Answers worth another model: rate limits and the upstream's own failures.
_RETRYABLE = frozenset({429}) | frozenset(range(500, 600))
_CHUNK = 1 << 16


class UpstreamFailure(Exception):
    """An attempt that gave no usable answer; ``reason`` is its status or how it failed."""

    def __init__(self, reason: int | str):
        super().__init__(str(reason))
        self.reason = reason


@dataclasses.dataclass
class Answer:
    status: int
    content_type: str
    # A whole answer, or, when streaming, the bytes read so far (at least the first event)
    # with the rest still to come from ``response``.
    body: bytes
    response: aiohttp.ClientResponse | None = None

    async def rest(self) -> AsyncIterator[bytes]:
        """The stream's remaining bytes as they arrive; the connection is closed at the end,
        also when the client goes away first."""
        assert self.response is not None
        try:
            async for chunk in self.response.content.iter_any():
                yield chunk
        finally:
            self.response.close()


class UpstreamClient:
    """The connection pool shared by every request of one worker."""

    def __init__(self) -> None:
        self._session: aiohttp.ClientSession | None = None

    async def start(self) -> None:
        connector = aiohttp.TCPConnector(limit=0, ttl_dns_cache=300, keepalive_timeout=60)
        self._session = aiohttp.ClientSession(connector=connector,
                                              timeout=aiohttp.ClientTimeout(total=None))

    async def close(self) -> None:
        if self._session is not None:
            await self._session.close()

    async def send(self, upstream: Upstream, payload: bytes, stream: bool,
                   request_id: str) -> Answer:
        """The upstream's answer to ``payload``; raises UpstreamFailure when it may be retried."""
        assert self._session is not None
        headers = {"Content-Type": "application/json",
                   "Accept": "text/event-stream" if stream else "application/json",
                   names.HEADER_REQUEST_ID: request_id}
        if upstream.api_key:
            headers["Authorization"] = f"Bearer {upstream.api_key}"
        response: aiohttp.ClientResponse | None = None
        try:
            async with asyncio.timeout(upstream.timeout_s):
                response = await self._session.post(
                    upstream.chat_url, data=payload, headers=headers,
                    timeout=aiohttp.ClientTimeout(total=None, sock_read=upstream.timeout_s))
                content_type = response.headers.get("Content-Type", "application/json")
                if response.status in _RETRYABLE:
                    raise UpstreamFailure(response.status)
                if not stream or response.status >= 300 \
                        or not content_type.startswith("text/event-stream"):
                    body = await response.read()
                    response.release()
                    return Answer(response.status, content_type, body)
                return Answer(response.status, content_type, await _first_event(response),
                              response)
        except TimeoutError:
            _close(response)
            raise UpstreamFailure(names.FAILED_TIMEOUT) from None
        except (aiohttp.ClientError, OSError):
            _close(response)
            raise UpstreamFailure(names.FAILED_CONNECTION) from None
        except BaseException:
            # A retryable status, or the client gone (cancelled): the connection is dropped.
            _close(response)
            raise


async def _first_event(response: aiohttp.ClientResponse) -> bytes:
    buffer = b""
    while first_event_end(buffer) < 0:
        try:
            chunk = await response.content.readany()
        except aiohttp.ClientPayloadError:
            chunk = b""
        if not chunk:
            raise UpstreamFailure(names.FAILED_STREAM)
        buffer += chunk
    return buffer


def _close(response: aiohttp.ClientResponse | None) -> None:
    if response is not None:
        response.close()
