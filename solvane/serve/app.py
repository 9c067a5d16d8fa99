"""The ASGI app: the gateway's endpoints, and nothing else.

    POST /v1/chat/completions   routed (the alias) or forwarded (a model with an upstream)
    POST /v1/route              the decision only, with the engine's breakdown
    POST /v1/feedback           the outcome of a routed request, by its decision id
    GET  /v1/models             the alias and the models with an upstream
    GET  /healthz               the process answers
    GET  /readyz                checkpoint loaded and embedder warm (503 before)
    GET  /metrics               Prometheus, across all worker processes
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import json
import os
import signal
import time
import traceback
import uuid
from collections.abc import AsyncIterator, Awaitable
from typing import Any

import orjson
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import ClientDisconnect, Request
from starlette.responses import Response, StreamingResponse
from starlette.routing import Route
from starlette.types import Receive, Scope, Send

from solvane.serve import errors, knobs, metrics, names
from solvane.serve.chat import chat_completion, flag_header
from solvane.serve.choice import choose, counted
from solvane.serve.config import read_config
from solvane.serve.decide import Decision, Serving
from solvane.serve.drift import drift_families
from solvane.serve.feedback import feedback
from solvane.serve.gateway import Gateway
from solvane.serve.record import RequestRecord

# The status logged for a request whose client went away before the answer.
CLIENT_GONE = 499


def create_app() -> Starlette:
    """The app for the settings in ``SOLVANE_SERVE_SETTINGS`` (what ``solvane serve`` sets)."""
    from solvane.serve import logs

    logs.configure()
    settings = json.loads(os.environ[names.SETTINGS_VARIABLE])
    config = read_config(settings["config"])
    if config.embedding.threads is None:
        from solvane.embedding.onnx_runtime import available_cpus

        share = max(1, available_cpus() // settings.get("workers", 1))
        config = dataclasses.replace(
            config, embedding=dataclasses.replace(config.embedding, threads=share))
    return build_app(Gateway(config, settings["checkpoint"], watch=settings.get("watch", False),
                             decision_key=settings.get("decision_key")))


def build_app(gateway: Gateway) -> Starlette:
    @contextlib.asynccontextmanager
    async def lifespan(_app: Starlette) -> AsyncIterator[None]:
        await gateway.start()
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGHUP, gateway.request_reload)
        try:
            yield
        finally:
            loop.remove_signal_handler(signal.SIGHUP)
            await gateway.stop()

    async def chat(request: Request) -> Response:
        return await _answer(gateway, request, "chat", chat_completion)

    async def route(request: Request) -> Response:
        return await _answer(gateway, request, "route", _route)

    async def take_feedback(request: Request) -> Response:
        return await _answer(gateway, request, "feedback", feedback)

    async def models(request: Request) -> Response:
        _check_key(gateway, request)
        data = [{"id": gateway.config.router.alias, "object": "model", "created": 0,
                 "owned_by": "solvane"}]
        data += [{"id": model_id, "object": "model", "created": 0,
                  "owned_by": model_id.split("/", 1)[0] if "/" in model_id else "solvane"}
                 for model_id in gateway.config.upstreams]
        return _json({"object": "list", "data": data})

    async def healthz(_request: Request) -> Response:
        return _json({"status": "ok"})

    async def readyz(_request: Request) -> Response:
        serving = gateway.serving
        if serving is None:
            return _json({"status": "loading", "checkpoint": gateway.checkpoint_path}, 503)
        return _json({"status": "ready", "checkpoint": serving.path, "sha256": serving.sha256,
                      "embedding_model": serving.router.embedder.name,
                      "models": list(serving.routable),
                      "models_without_upstream": list(serving.without_upstream),
                      "forwarded_only": list(serving.forwarded_only)})

    async def metrics_text(_request: Request) -> Response:
        gateway.cooldowns.cooled()  # expired cooldowns show as ended in this scrape
        serving = gateway.serving
        text, content_type = metrics.exposition(
            lambda families: drift_families(families, serving))
        return Response(text, headers={"Content-Type": content_type})

    async def gateway_error(_request: Request, exc: Exception) -> Response:
        assert isinstance(exc, errors.GatewayError)
        return exc.response()

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, HTTPException)
        if exc.status_code == 405:
            return errors.method_not_allowed(request.method, request.url.path).response()
        return errors.not_found(request.url.path).response()

    async def internal_error(_request: Request, _exc: Exception) -> Response:
        return errors.internal_error(uuid.uuid4().hex).response()

    return Starlette(
        routes=[Route(names.PATH_CHAT, chat, methods=["POST"]),
                Route(names.PATH_ROUTE, route, methods=["POST"]),
                Route(names.PATH_FEEDBACK, take_feedback, methods=["POST"]),
                Route(names.PATH_MODELS, models, methods=["GET"]),
                Route(names.PATH_HEALTH, healthz, methods=["GET"]),
                Route(names.PATH_READY, readyz, methods=["GET"]),
                Route(names.PATH_METRICS, metrics_text, methods=["GET"])],
        exception_handlers={HTTPException: http_error, errors.GatewayError: gateway_error,
                            Exception: internal_error},
        lifespan=lifespan)


async def _answer(gateway: Gateway, request: Request, endpoint: str, handler: Any) -> Response:
    """One request around ``handler``: checked, bounded and accounted for, whatever happens.

    Every path ends in the record's close, the one place that gives the in-flight slot back
    and writes the log line: here for a refusal, or in :class:`_Accounted` once the answer's
    last byte went out (or never will). An exception nobody foresaw is a 500 in OpenAI's
    shape with the request id, not a lost slot.
    """
    record = RequestRecord(endpoint, request.headers.get(names.HEADER_REQUEST_ID))
    id_header = {names.HEADER_REQUEST_ID: record.request_id}
    try:
        _check_key(gateway, request)
        serving = gateway.serving
        if serving is None:
            raise errors.not_ready()
        limits = gateway.config.limits
        try:
            async with asyncio.timeout(limits.read_timeout_s):
                body = await _read_body(request, limits.max_body_bytes)
        except TimeoutError:
            raise errors.request_timeout(limits.read_timeout_s) from None
        # Taken once the body is in: a slow client holds a connection, never a slot.
        record.take_slot(gateway.in_flight)
        response = await _unless_gone(
            request, handler(gateway, serving, body, request.headers, record))
    except errors.GatewayError as error:
        record.fields["error"] = error.code
        response = error.response()
    except (_ClientGone, ClientDisconnect):
        record.close(CLIENT_GONE)
        return Response(status_code=CLIENT_GONE)
    except Exception as error:
        record.fields.update(error=names.ERROR_INTERNAL,
                             exception=_described(error, gateway.config.logging.prompts))
        response = errors.internal_error(record.request_id).response()
    response.headers.update(id_header)
    return _Accounted(response, record)


# How much of an unforeseen exception's text goes into the request's log line.
_MAX_EXCEPTION_TEXT = 500


def _described(error: Exception, with_text: bool) -> str:
    """The exception's type and where it was raised; its text only where prompts may be
    logged, since a library's message can quote the request."""
    frames = traceback.extract_tb(error.__traceback__)
    where = f" at {os.path.basename(frames[-1].filename)}:{frames[-1].lineno}" if frames else ""
    text = f": {error}" if with_text else ""
    return f"{type(error).__name__}{where}{text}"[:_MAX_EXCEPTION_TEXT]


class _Accounted(Response):
    """A response whose request record is closed whatever becomes of it: a whole answer's
    before it is sent, a stream's at its end (by the stream, with its status) or when it
    fails or is never read."""

    def __init__(self, inner: Response, record: RequestRecord):
        self.inner = inner
        self.record = record
        self.status_code = inner.status_code

    @property
    def headers(self) -> Any:
        return self.inner.headers

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        status = CLIENT_GONE
        if not isinstance(self.inner, StreamingResponse):
            # Whole already: accounted before it goes out, so its log line is written by the
            # time the client reads the answer.
            self.record.close(self.inner.status_code)
        try:
            await self.inner(scope, receive, send)
            status = self.inner.status_code
        except errors.StreamCut:
            status = 502
            raise
        except Exception:
            status = 500
            raise
        finally:
            self.record.close(status)


def _check_key(gateway: Gateway, request: Request) -> None:
    if not gateway.key_is_valid(request.headers.get("authorization")):
        raise errors.unauthorized()


async def _read_body(request: Request, limit: int) -> bytes:
    declared = request.headers.get("content-length")
    if declared is not None and declared.isdigit() and int(declared) > limit:
        raise errors.body_too_large(limit)
    chunks, size = [], 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > limit:
            raise errors.body_too_large(limit)
        chunks.append(chunk)
    return b"".join(chunks)


class _ClientGone(Exception):
    pass


async def _unless_gone(request: Request, work: Awaitable[Response]) -> Response:
    """The result of ``work``, which is cancelled (closing its upstream connection) when the
    client disconnects first."""
    task = asyncio.ensure_future(work)
    watcher = asyncio.ensure_future(_disconnected(request))
    try:
        await asyncio.wait((task, watcher), return_when=asyncio.FIRST_COMPLETED)
    finally:
        watcher.cancel()
    if task.done():
        return task.result()
    task.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await task
    raise _ClientGone


async def _disconnected(request: Request) -> None:
    while (await request.receive())["type"] != "http.disconnect":
        pass


async def _route(gateway: Gateway, serving: Serving, body_bytes: bytes, headers: Any,
                 record: RequestRecord) -> Response:
    """The decision the chat endpoint would make (cooldowns aside), explained."""
    body = knobs.parse_json_object(body_bytes)
    asked = knobs.route_knobs(body, headers.get(names.HEADER_REQUEST_COST_BIAS),
                              gateway.config.router.cost_bias)
    allowed = knobs.allowed_models(asked.models, serving.model_ids, serving.routable)
    started = time.perf_counter()
    text: str | None = None
    given = body.get("embedding") is not None
    if given:
        try:
            vector = serving.given_vector(body["embedding"])
        except (ValueError, TypeError) as error:
            raise errors.bad_request(str(error), names.ERROR_INVALID_EMBEDDING) from None
    else:
        if isinstance(body.get("input"), str) and body["input"].strip():
            text = body["input"]
        elif "messages" in body:
            text = knobs.last_user_text(body["messages"])
        else:
            raise errors.bad_request("give messages, input (text) or embedding")
        vector = await gateway.embed(serving, text)
        started = record.timed("embedding_ms", started)
    try:
        explained = serving.explain(vector, asked.cost_bias, allowed)
    except (ValueError, RuntimeError) as error:
        if not given:
            raise
        # The engine's refusal of the client's own vector, as one whose every distance
        # overflows ("no valid cluster").
        raise errors.bad_request(str(error), names.ERROR_INVALID_EMBEDDING) from None
    ranking = explained.ranking
    # The caller applies this decision itself, so it is explored, scored and logged as a
    # routed chat request is, and its id takes feedback the same way.
    choice = counted(choose(serving, Decision(
        model=ranking[0].model_id, cluster_id=int(explained.cluster_id),
        cost_bias=asked.cost_bias, ranking=tuple(entry.model_id for entry in ranking),
        cluster_distance=float(explained.cluster_distance)),
        gateway.config.router, gateway.rng))
    record.timed("routing_ms", started)
    decision_id = gateway.decisions.decided(serving, choice, choice.model, vector, text)
    record.fields.update(model=choice.model, cluster=int(explained.cluster_id),
                         cost_bias=asked.cost_bias, explored=choice.explored,
                         decision_id=decision_id)
    answer = _json({
        "model": choice.model,
        "cluster_id": int(explained.cluster_id),
        "cluster_distance": float(explained.cluster_distance),
        "cost_bias": asked.cost_bias,
        "cost_weight": float(explained.cost_weight),
        "alternatives": list(choice.order[1:]),
        names.FIELD_DECISION_ID: decision_id,
        names.FIELD_EXPLORED: choice.explored,
        names.FIELD_DISTANCE_QUANTILE: choice.distance_quantile,
        names.FIELD_OUT_OF_DISTRIBUTION: choice.out_of_distribution,
        "ranking": [{"model": entry.model_id, "score": float(entry.score),
                     "error_rate": float(entry.error_rate),
                     "normalized_cost": float(entry.normalized_cost),
                     "cost_per_1m_tokens": float(entry.cost_per_1m_tokens)}
                    for entry in ranking],
        "checkpoint_sha256": serving.sha256,
    })
    answer.headers[names.HEADER_DECISION_ID] = decision_id
    if choice.out_of_distribution is not None:
        answer.headers[names.HEADER_OUT_OF_DISTRIBUTION] = flag_header(choice.out_of_distribution)
    return answer


def _json(document: Any, status: int = 200) -> Response:
    return Response(orjson.dumps(document), status_code=status, media_type="application/json")
