"""A chat completion: which models to try, the walk down them, and the answer with the
decision in its headers and body (the first event of a stream)."""

from __future__ import annotations

import dataclasses
import time
from collections.abc import AsyncIterator, Mapping
from typing import Any

import numpy as np
import orjson
from starlette.responses import Response, StreamingResponse

from solvane.serve import errors, metrics, names
from solvane.serve.choice import Choice, choose, counted
from solvane.serve.decide import Serving
from solvane.serve.fallback import Attempt, walk
from solvane.serve.gateway import Gateway
from solvane.serve.knobs import (
    alias_suffix,
    allowed_models,
    knobs,
    last_user_text,
    own_object,
    parse_json_object,
)
from solvane.serve.record import RequestRecord
from solvane.serve.sse import with_field, with_field_in_first_event
from solvane.serve.upstreams import Answer


async def chat_completion(gateway: Gateway, serving: Serving, body_bytes: bytes,
                          headers: Mapping[str, str], record: RequestRecord) -> Response:
    body = parse_json_object(body_bytes)
    requested = body.get("model")
    if not isinstance(requested, str):
        raise errors.bad_request("model must be a string naming the alias or a model")
    stream = body.get("stream") is True
    config = gateway.config
    record.fields.update(alias=requested, stream=stream)
    suffix = alias_suffix(requested, config.router.alias)
    choice: Choice | None = None
    vector: np.ndarray | None = None
    text: str | None = None
    if suffix is None:
        model_id = gateway.upstream_ids.get(requested)
        if model_id is None:
            raise errors.model_not_found(requested, config.router.alias)
        own_object(body)  # checked though unused: the client meant something by it
        candidates: tuple[str, ...] = (model_id,)
    else:
        choice, vector, text = await _decide(gateway, serving, body, headers, suffix, record)
        candidates = choice.order[: config.router.max_attempts]
        metrics.ROUTED.labels(choice.decision.model).inc()
    # The knobs are the gateway's; an upstream may refuse a field it does not know.
    body.pop(names.BODY_FIELD, None)

    async def send(model_id: str) -> Answer:
        upstream = config.upstreams[model_id]
        payload = _forwarded(body, upstream.model)
        started = time.perf_counter()
        answer = await gateway.client.send(upstream, payload, stream, record.request_id)
        metrics.UPSTREAM_SECONDS.labels(model_id).observe(time.perf_counter() - started)
        return answer

    started = time.perf_counter()
    try:
        model_id, answer, attempts = await walk(candidates, send, gateway.cooldowns)
    except errors.GatewayError as error:
        record.fields["attempts"] = len(candidates)
        error.headers[names.HEADER_ATTEMPTS] = str(len(candidates))
        raise
    record.timed("upstream_first_byte_ms", started)
    record.fields.update(model=model_id, attempts=len(attempts) + 1)
    decision_id = None
    if choice is not None and 200 <= answer.status < 300:
        # Issued for an answer only: there is no outcome to feed back for a refusal.
        decision_id = gateway.decisions.decided(serving, choice, model_id, vector, text)
        record.fields["decision_id"] = decision_id
    shown = decision_object(model_id, choice, attempts, decision_id)
    response_headers = decision_headers(shown, len(attempts) + 1)
    if answer.response is None:
        content = with_field(answer.body, names.BODY_FIELD, shown) \
            if 200 <= answer.status < 300 else answer.body
        return Response(content, status_code=answer.status, headers=response_headers,
                        media_type=answer.content_type)
    record.on_close(answer.close)  # also when the stream is never read
    return StreamingResponse(_stream(answer, shown, model_id, record), status_code=answer.status,
                             headers={**response_headers, "Cache-Control": "no-cache"},
                             media_type=answer.content_type)


async def _decide(gateway: Gateway, serving: Serving, body: dict[str, Any],
                  headers: Mapping[str, str], suffix: str, record: RequestRecord
                  ) -> tuple[Choice, np.ndarray, str]:
    """The choice for a routed request, with the vector and text it was made from."""
    config = gateway.config
    asked = knobs(body, headers.get(names.HEADER_REQUEST_COST_BIAS), suffix,
                  config.router.cost_bias)
    allowed = allowed_models(asked.models, serving.model_ids, serving.routable)
    text = last_user_text(body.get("messages"))
    if config.logging.prompts:
        record.fields["prompt"] = text
    started = time.perf_counter()
    vector = await gateway.embed(serving, text)
    metrics.EMBEDDING_SECONDS.observe(time.perf_counter() - started)
    started = record.timed("embedding_ms", started)
    decision = serving.decide(vector, asked.cost_bias, allowed)
    # Upstreams cooling down go last, and exploration and the out-of-distribution policy
    # choose among the healthy ones (among all, when every one is cooling down).
    cooled = gateway.cooldowns.cooled()
    ordered = tuple(gateway.cooldowns.order(decision.ranking))
    choice = counted(choose(serving, dataclasses.replace(decision, ranking=ordered),
                            config.router, gateway.rng,
                            eligible=[m for m in ordered if m not in cooled] or ordered))
    metrics.ROUTING_SECONDS.observe(time.perf_counter() - started)
    record.timed("routing_ms", started)
    record.fields.update(routed=choice.model, cluster=decision.cluster_id,
                         cost_bias=decision.cost_bias, explored=choice.explored)
    return choice, vector, text


def _forwarded(body: dict[str, Any], model: str) -> bytes:
    """The client's body for the upstream that knows the model as ``model``."""
    try:
        return orjson.dumps({**body, "model": model})
    except orjson.JSONEncodeError as error:
        # What the reader took (1024 levels) the writer may not (254): the client's to fix.
        raise errors.bad_request(f"the body cannot be forwarded: {error}") from None


def decision_object(model_id: str, choice: Choice | None, attempts: list[Attempt],
                    decision_id: str | None = None) -> dict[str, Any]:
    """The body's ``solvane`` object: who answered, the engine's decision, the failed tries,
    as alternatives the rest of the order the models were to be tried in (the one that
    answered left out), and what feedback and the out-of-distribution policy need."""
    decision = None if choice is None else choice.decision
    return {"model": model_id,
            "cluster_id": None if decision is None else decision.cluster_id,
            "cost_bias": None if decision is None else decision.cost_bias,
            "alternatives": [] if choice is None else [m for m in choice.order if m != model_id],
            "attempts": attempts,
            names.FIELD_DECISION_ID: decision_id,
            names.FIELD_EXPLORED: None if choice is None else choice.answered_by(model_id)[1],
            names.FIELD_DISTANCE_QUANTILE: None if choice is None else choice.distance_quantile,
            names.FIELD_OUT_OF_DISTRIBUTION:
                None if choice is None else choice.out_of_distribution}


def decision_headers(shown: Mapping[str, Any], n_calls: int) -> dict[str, str]:
    headers = {names.HEADER_MODEL: shown["model"], names.HEADER_ATTEMPTS: str(n_calls)}
    if shown["cluster_id"] is not None:
        headers[names.HEADER_CLUSTER] = str(shown["cluster_id"])
        headers[names.HEADER_COST_BIAS] = repr(shown["cost_bias"])
    if shown[names.FIELD_DECISION_ID] is not None:
        headers[names.HEADER_DECISION_ID] = shown[names.FIELD_DECISION_ID]
    if shown[names.FIELD_OUT_OF_DISTRIBUTION] is not None:
        headers[names.HEADER_OUT_OF_DISTRIBUTION] = \
            flag_header(shown[names.FIELD_OUT_OF_DISTRIBUTION])
    return headers


def flag_header(flag: bool) -> str:
    """A boolean as a header value, as JSON writes it."""
    return "true" if flag else "false"


async def _stream(answer: Answer, shown: dict[str, Any], model_id: str,
                  record: RequestRecord) -> AsyncIterator[bytes]:
    status = answer.status
    try:
        yield with_field_in_first_event(answer.body, names.BODY_FIELD, shown)
        async for chunk in answer.rest():
            yield chunk
    except Exception as error:
        # After the first byte there is no fallback.
        status = 502
        metrics.BROKEN_STREAMS.labels(model_id).inc()
        record.fields["stream_broken"] = True
        raise errors.StreamCut(model_id) from error
    except BaseException:
        status = 499  # the client went away: the upstream request is closed with it
        raise
    finally:
        record.close(status)

