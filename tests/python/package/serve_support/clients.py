"""The official openai client pointed at a gateway, and its way to the gateway's own endpoints."""

from __future__ import annotations

import httpx2
import openai


def client_of(gateway, api_key: str = "-") -> openai.OpenAI:
    return openai.OpenAI(base_url=gateway.url + "/v1", api_key=api_key, max_retries=0)


def post(client: openai.OpenAI, path: str, body: dict) -> httpx2.Response:
    """POST to a ``/v1`` path the SDK has no method for (``/v1/route``, ``/v1/feedback``),
    with the client's key; an error status raises the SDK's exception, as for its own."""
    return client.post(path.removeprefix("/v1"), body=body, cast_to=httpx2.Response)
