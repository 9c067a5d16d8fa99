"""Fake OpenAI-compatible upstreams on one loopback port, each at ``/<name>/v1``, that answer,
delay, fail with a status, hang, or drop a stream, as a test sets them."""

from __future__ import annotations

import asyncio
import dataclasses
import json
import pathlib
import sys
import threading

from aiohttp import web

sys.path.insert(0, str(pathlib.Path(__file__).parents[4] / "examples"))
from demo_upstream import completion_body, stream_events  # noqa: E402


@dataclasses.dataclass
class Behaviour:
    status: int = 200          # a status other than 200 is answered with an error body
    delay_s: float = 0.0       # before the answer's first byte
    hang: bool = False         # never answers
    drop_after: int | None = None  # a stream is cut after this many events
    raw: bytes | None = None   # answered as these exact bytes of JSON
    pieces: int = 1            # the answer's bytes in this many writes...
    gap_s: float = 0.0         # ...with this pause before each but the first
    gate: threading.Event | None = None  # held until the test sets it
    extra_words: int = 0       # words added to the answer, one stream event each
    # A stream's first event alone, the rest held until the test sets it.
    rest_gate: threading.Event | None = None


@dataclasses.dataclass
class Call:
    name: str
    body: dict
    headers: dict
    sent: bytearray = dataclasses.field(default_factory=bytearray)


class FakeUpstreams:
    def __init__(self) -> None:
        self.behaviours: dict[str, Behaviour] = {}
        self.calls: list[Call] = []
        self.cancelled: list[str] = []
        self._loop = asyncio.new_event_loop()
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._started.wait(10)

    def base_url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}/v1"

    def names_called(self) -> list[str]:
        return [call.name for call in self.calls]

    def reset(self) -> None:
        self.behaviours.clear()
        self.calls.clear()
        self.cancelled.clear()

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        app = web.Application()
        app.router.add_post("/{name}/v1/chat/completions", self._chat)
        # Cancelled handlers are how a test sees that the gateway closed its connection.
        self._runner = web.AppRunner(app, handler_cancellation=True, access_log=None)
        self._loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        self._loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        self._started.set()
        self._loop.run_forever()

    async def _chat(self, request: web.Request) -> web.StreamResponse:
        name = request.match_info["name"]
        body = await request.json()
        call = Call(name, body, dict(request.headers))
        self.calls.append(call)
        behaviour = self.behaviours.get(name, Behaviour())
        try:
            while behaviour.gate is not None and not behaviour.gate.is_set():
                await asyncio.sleep(0.01)
            if behaviour.hang:
                await asyncio.sleep(3600)
            if behaviour.delay_s:
                await asyncio.sleep(behaviour.delay_s)
        except asyncio.CancelledError:
            self.cancelled.append(name)
            raise
        if behaviour.status != 200:
            return web.json_response({"error": {"message": f"{name} says {behaviour.status}",
                                                "type": "upstream", "code": "fake"}},
                                     status=behaviour.status)
        text = f"answered by {name}" + " more" * behaviour.extra_words
        if behaviour.raw is not None or behaviour.pieces > 1:
            return await self._in_pieces(request, behaviour, behaviour.raw or json.dumps(
                completion_body(body["model"], text)).encode())
        if body.get("stream") is not True:
            return web.json_response(completion_body(body["model"], text))
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        for i, event in enumerate(stream_events(body["model"], text)):
            if behaviour.drop_after is not None and i == behaviour.drop_after:
                request.transport.abort()
                return response
            call.sent += event
            await response.write(event)
            while i == 0 and behaviour.rest_gate is not None and not behaviour.rest_gate.is_set():
                await asyncio.sleep(0.01)
        await response.write_eof()
        return response

    async def _in_pieces(self, request: web.Request, behaviour: Behaviour,
                         content: bytes) -> web.StreamResponse:
        response = web.StreamResponse(headers={"Content-Type": "application/json"})
        await response.prepare(request)
        size = -(-len(content) // behaviour.pieces)
        for i in range(0, len(content), size):
            if i:
                await asyncio.sleep(behaviour.gap_s)
            await response.write(content[i:i + size])
        await response.write_eof()
        return response

    def close(self) -> None:
        async def stop() -> None:
            await self._runner.cleanup()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
