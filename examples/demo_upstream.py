"""A small OpenAI-compatible server that answers which model it is, for trying the gateway.

    python examples/demo_upstream.py [--port 9000]

Every path ``/<name>/v1/chat/completions`` is one upstream: point a gateway upstream's
``base_url`` at ``http://127.0.0.1:9000/<name>/v1`` and the answer says "I am <model>",
with <model> the name the gateway sent. ``stream: true`` gets the same text as Server-Sent
Events. It listens on 127.0.0.1 only and needs aiohttp (the serve extra).
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Iterator
from typing import Any

import orjson
from aiohttp import web


def completion_body(model: str, text: str) -> dict[str, Any]:
    """A chat.completion object answering ``text``."""
    return {"id": f"chatcmpl-{time.monotonic_ns()}", "object": "chat.completion",
            "created": int(time.time()), "model": model,
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": text}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": len(text.split()),
                      "total_tokens": 1 + len(text.split())}}


def stream_events(model: str, text: str) -> Iterator[bytes]:
    """The same answer as chat.completion.chunk events, one word each, then [DONE]."""
    base = {"id": f"chatcmpl-{time.monotonic_ns()}", "object": "chat.completion.chunk",
            "created": int(time.time()), "model": model}
    deltas: list[dict[str, Any]] = [{"role": "assistant", "content": ""}]
    deltas += [{"content": word if i == 0 else " " + word}
               for i, word in enumerate(text.split())]
    for delta in deltas:
        chunk = {**base, "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}
        yield b"data: " + orjson.dumps(chunk) + b"\n\n"
    yield b"data: " + orjson.dumps({**base, "choices": [
        {"index": 0, "delta": {}, "finish_reason": "stop"}]}) + b"\n\n"
    yield b"data: [DONE]\n\n"


async def answer(request: web.Request, text: str) -> web.StreamResponse:
    """``text`` as the request asked for it: one JSON body, or a stream of events."""
    body = await request.json()
    model = str(body.get("model", ""))
    if body.get("stream") is not True:
        return web.json_response(completion_body(model, text),
                                 dumps=lambda d: orjson.dumps(d).decode())
    response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await response.prepare(request)
    for event in stream_events(model, text):
        await response.write(event)
    await response.write_eof()
    return response


async def chat(request: web.Request) -> web.StreamResponse:
    body = await request.json()
    return await answer(request, f"I am {body.get('model', '')}")


def make_app() -> web.Application:
    app = web.Application()
    app.router.add_post("/{name}/v1/chat/completions", chat)
    return app


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=9000)
    args = parser.parse_args()
    web.run_app(make_app(), host="127.0.0.1", port=args.port, print=None)


if __name__ == "__main__":
    main()
