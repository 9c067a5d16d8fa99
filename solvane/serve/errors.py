"""Errors in OpenAI's shape, ``{"error": {"message", "type", "code"}}``, with their statuses.

The OpenAI SDKs turn these into their own exception classes by status (400 BadRequestError,
401 AuthenticationError, 404 NotFoundError, 429 RateLimitError, ...), so a client of the
gateway handles them as it handles the provider's.
"""

from __future__ import annotations

import orjson
from starlette.responses import Response

from solvane.serve import names


class GatewayError(Exception):
    """A request the gateway answers with an error; ``message`` is shown to the client."""

    def __init__(self, status: int, message: str, type_: str, code: str,
                 headers: dict[str, str] | None = None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.type = type_
        self.code = code
        self.headers = headers or {}

    def body(self) -> bytes:
        return orjson.dumps({"error": {"message": self.message, "type": self.type,
                                       "code": self.code, "param": None}})

    def response(self, extra_headers: dict[str, str] | None = None) -> Response:
        return Response(self.body(), status_code=self.status,
                        headers={**self.headers, **(extra_headers or {})},
                        media_type="application/json")


class StreamCut(Exception):
    """An upstream broke off a stream after its first byte reached the client: the client's
    connection is cut too, so it cannot take the part for the whole answer."""


def bad_request(message: str, code: str = names.ERROR_INVALID_REQUEST) -> GatewayError:
    return GatewayError(400, message, "invalid_request_error", code)


def unauthorized() -> GatewayError:
    return GatewayError(401, "missing or wrong API key: send it as 'Authorization: Bearer KEY'",
                        "invalid_request_error", names.ERROR_INVALID_API_KEY)


def model_not_found(model: str, alias: str) -> GatewayError:
    return GatewayError(404, f"the model {model!r} does not exist here: send {alias!r} to be "
                        "routed, or a model listed at /v1/models", "invalid_request_error",
                        names.ERROR_MODEL_NOT_FOUND)


def not_found(path: str) -> GatewayError:
    return GatewayError(404, f"no endpoint {path}", "invalid_request_error", names.ERROR_NOT_FOUND)


def method_not_allowed(method: str, path: str) -> GatewayError:
    return GatewayError(405, f"{path} does not take {method}", "invalid_request_error",
                        names.ERROR_METHOD_NOT_ALLOWED)


def body_too_large(limit: int) -> GatewayError:
    return GatewayError(413, f"the request body is larger than {limit} bytes",
                        "invalid_request_error", names.ERROR_BODY_TOO_LARGE)


def too_many_in_flight(limit: int) -> GatewayError:
    return GatewayError(429, f"more than {limit} requests in flight; retry shortly",
                        "rate_limit_error", names.ERROR_TOO_MANY_REQUESTS,
                        headers={"Retry-After": "1"})


def not_ready() -> GatewayError:
    return GatewayError(503, "the gateway is still loading its checkpoint and embedder",
                        "server_error", names.ERROR_NOT_READY, headers={"Retry-After": "1"})


def upstreams_failed(attempts: list[dict[str, object]], timed_out: bool) -> GatewayError:
    tried = ", ".join(f"{a['model']} ({a['status']})" for a in attempts)
    status, code = (504, names.ERROR_UPSTREAM_TIMEOUT) if timed_out \
        else (502, names.ERROR_UPSTREAM_FAILED)
    return GatewayError(status, f"every upstream attempt failed: {tried}", "upstream_error", code)


def request_timeout(seconds: float) -> GatewayError:
    # Sent with the connection closed: the rest of a slow body is not worth reading.
    return GatewayError(408, f"the request was not read within {seconds:g} s",
                        "invalid_request_error", names.ERROR_REQUEST_TIMEOUT,
                        headers={"Connection": "close"})


def headers_too_large(max_bytes: int, max_count: int) -> GatewayError:
    return GatewayError(431, f"the request headers are larger than {max_bytes} bytes or more "
                        f"than {max_count}", "invalid_request_error",
                        names.ERROR_HEADERS_TOO_LARGE, headers={"Connection": "close"})


def upstream_too_large(model: str, limit: int) -> GatewayError:
    return GatewayError(502, f"the answer of {model} is larger than {limit} bytes",
                        "upstream_error", names.ERROR_UPSTREAM_TOO_LARGE)


def internal_error(request_id: str) -> GatewayError:
    return GatewayError(500, f"the gateway failed on this request; its log line has the "
                        f"request id {request_id}", "server_error", names.ERROR_INTERNAL)
