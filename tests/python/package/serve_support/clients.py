"""The official openai client pointed at a gateway, and its way to the gateway's own endpoints."""

from __future__ import annotations

import asyncio

import httpx2
import openai


def client_of(gateway, api_key: str = "-") -> openai.OpenAI:
    return openai.OpenAI(base_url=gateway.url + "/v1", api_key=api_key, max_retries=0)


def post(client: openai.OpenAI, path: str, body: dict) -> httpx2.Response:
    """POST to a ``/v1`` path the SDK has no method for (``/v1/route``, ``/v1/feedback``),
    with the client's key; an error status raises the SDK's exception, as for its own."""
    return client.post(path.removeprefix("/v1"), body=body, cast_to=httpx2.Response)


def routed_in_parallel(gateway, texts, model: str = "solvane", solvane: dict | None = None):
    """The raw answers (headers and body) to one routed request per text, all sent at once."""
    async def burst():
        async with openai.AsyncOpenAI(base_url=gateway.url + "/v1", api_key="-",
                                      max_retries=0, timeout=120) as client:
            return await asyncio.gather(*(
                client.chat.completions.with_raw_response.create(
                    model=model, messages=[{"role": "user", "content": text}],
                    extra_body={"solvane": solvane} if solvane else None)
                for text in texts))

    return asyncio.run(burst())


def fed_back_in_parallel(gateway, bodies) -> list[dict]:
    """The gateway's answers to one POST /v1/feedback per body, all sent at once."""
    async def burst():
        async with openai.AsyncOpenAI(base_url=gateway.url + "/v1", api_key="-",
                                      max_retries=0, timeout=120) as client:
            return await asyncio.gather(*(client.post("/feedback", cast_to=object, body=body)
                                          for body in bodies))

    return asyncio.run(burst())
