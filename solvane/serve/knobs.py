"""What a request asks for: routed or not, at which cost_bias, among which models, for which
text. Every refusal is a GatewayError with the client's mistake in one line.

The cost_bias comes from the body's ``solvane`` object, else the ``x-solvane-cost-bias``
header, else the alias suffix (``solvane:0.3``), else the configuration.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping, Sequence
from typing import Any

import orjson

from solvane.checks import finite_cost_bias
from solvane.serve import errors, names


@dataclasses.dataclass(frozen=True)
class Knobs:
    cost_bias: float
    models: tuple[str, ...]


def parse_json_object(body: bytes) -> dict[str, Any]:
    try:
        document = orjson.loads(body)
    except orjson.JSONDecodeError as error:
        raise errors.bad_request(f"the body is not valid JSON: {error}", "invalid_json") from None
    if not isinstance(document, dict):
        raise errors.bad_request("the body must be a JSON object")
    return document


def alias_suffix(model: str, alias: str) -> str | None:
    """The bias text of ``alias:BIAS`` ("" for the bare alias), None for any other model."""
    if model == alias:
        return ""
    prefix = alias + ":"
    return model[len(prefix):] if model.startswith(prefix) else None


def knobs(body: Mapping[str, Any], header_bias: str | None, suffix: str, default_bias: float
          ) -> Knobs:
    """The request's cost_bias and allow-list, in their order of precedence."""
    own = body.get(names.BODY_FIELD) or {}
    if not isinstance(own, Mapping):
        raise errors.bad_request(f"{names.BODY_FIELD} must be an object")
    return Knobs(cost_bias=_cost_bias(own, header_bias, suffix, default_bias),
                 models=model_list(own.get(names.KNOB_MODELS),
                                   f"{names.BODY_FIELD}.{names.KNOB_MODELS}"))


def route_knobs(body: Mapping[str, Any], header_bias: str | None, default_bias: float) -> Knobs:
    """The knobs of a decision-only request, given at the top of its body."""
    return Knobs(cost_bias=_cost_bias(body, header_bias, "", default_bias),
                 models=model_list(body.get(names.KNOB_MODELS), names.KNOB_MODELS))


def _cost_bias(own: Mapping[str, Any], header_bias: str | None, suffix: str,
               default_bias: float) -> float:
    try:
        if own.get(names.KNOB_COST_BIAS) is not None:
            return finite_cost_bias(own[names.KNOB_COST_BIAS])
        if header_bias is not None:
            return finite_cost_bias(header_bias.strip())
        if suffix:
            return finite_cost_bias(suffix)
    except ValueError as error:
        raise errors.bad_request(str(error), "invalid_cost_bias") from None
    return default_bias


def model_list(value: Any, field: str) -> tuple[str, ...]:
    if value is None:
        return ()
    if not isinstance(value, list) or not all(isinstance(m, str) for m in value):
        raise errors.bad_request(f"{field} must be a list of model ids")
    return tuple(value)


def last_user_text(messages: Any) -> str:
    """The text of the last user message: a string, or the text parts of a content list."""
    if not isinstance(messages, list) or not messages:
        raise errors.bad_request("messages must be a non-empty list")
    for message in reversed(messages):
        if isinstance(message, Mapping) and message.get("role") == "user":
            text = content_text(message.get("content"))
            if text.strip():
                return text
            break
    raise errors.bad_request("messages has no user message with text to route")


def content_text(content: Any) -> str:
    if isinstance(content, str):
        return content
    if isinstance(content, Sequence):
        return "\n".join(part["text"] for part in content
                         if isinstance(part, Mapping) and part.get("type") == "text"
                         and isinstance(part.get("text"), str))
    return ""
