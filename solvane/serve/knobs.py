"""What a request asks for: routed or not, at which cost_bias, among which models, for which
text. Every refusal is a GatewayError with the client's mistake in one line.

The cost_bias comes from the body's ``solvane`` object, else the ``x-solvane-cost-bias``
header, else the alias suffix (``solvane:0.3``), else the configuration.
"""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Mapping, Sequence
from typing import Any

import orjson

from solvane.checks import check_model_ids, finite_cost_bias
from solvane.serve import errors, names
from solvane.serve.config import unknown_key_message

# The keys of the body's ``solvane`` object.
KNOBS = (names.KNOB_COST_BIAS, names.KNOB_MODELS)
# A cost_bias written as text (a header, an alias suffix): a plain decimal number, so that
# what Python's float() also reads ("1_0", "infinity") is not taken for one.
_DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


@dataclasses.dataclass(frozen=True)
class Knobs:
    cost_bias: float
    models: tuple[str, ...]


def parse_json_object(body: bytes) -> dict[str, Any]:
    try:
        document = orjson.loads(body)
    except orjson.JSONDecodeError as error:
        raise errors.bad_request(f"the body is not valid JSON: {error}",
                                 names.ERROR_INVALID_JSON) from None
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
    own = own_object(body)
    return Knobs(cost_bias=_cost_bias(own, header_bias, suffix, default_bias),
                 models=model_list(own.get(names.KNOB_MODELS),
                                   f"{names.BODY_FIELD}.{names.KNOB_MODELS}"))


def own_object(body: Mapping[str, Any]) -> Mapping[str, Any]:
    """The body's ``solvane`` object ({} when absent), refused with an unknown key in it, as
    the config refuses one: a misspelt knob would otherwise do nothing without a word."""
    own = body.get(names.BODY_FIELD)
    if own is None:
        return {}
    if not isinstance(own, Mapping):
        raise errors.bad_request(f"{names.BODY_FIELD} must be an object")
    for key in own:
        if key not in KNOBS:
            raise errors.bad_request(unknown_key_message(f"{names.BODY_FIELD}.{key}", KNOBS),
                                     names.ERROR_UNKNOWN_PARAMETER)
    return own


def route_knobs(body: Mapping[str, Any], header_bias: str | None, default_bias: float) -> Knobs:
    """The knobs of a decision-only request, given at the top of its body."""
    return Knobs(cost_bias=_cost_bias(body, header_bias, "", default_bias),
                 models=model_list(body.get(names.KNOB_MODELS), names.KNOB_MODELS))


def _cost_bias(own: Mapping[str, Any], header_bias: str | None, suffix: str,
               default_bias: float) -> float:
    try:
        if own.get(names.KNOB_COST_BIAS) is not None:
            given = own[names.KNOB_COST_BIAS]
            # JSON true and "0.3" are not numbers, whatever float() makes of them.
            if isinstance(given, (bool, str)):
                raise ValueError(f"cost_bias must be a finite number, got {given!r}")
            return finite_cost_bias(given)
        if header_bias is not None:
            return _decimal_cost_bias(header_bias.strip())
        if suffix:
            return _decimal_cost_bias(suffix)
    except ValueError as error:
        raise errors.bad_request(str(error), names.ERROR_INVALID_COST_BIAS) from None
    return default_bias


def _decimal_cost_bias(text: str) -> float:
    number = finite_cost_bias(text)
    if not _DECIMAL.fullmatch(text):
        raise ValueError(f"cost_bias must be a finite number, got {text!r}")
    return number


def model_list(value: Any, field: str) -> tuple[str, ...]:
    if value is None:
        return ()
    if not isinstance(value, list) or not all(isinstance(m, str) for m in value):
        raise errors.bad_request(f"{field} must be a list of model ids")
    if not value:
        # An empty list read as "no restriction" would route to any model, the dearest at 0.
        raise errors.bad_request("no model allowed", names.ERROR_NO_MODEL_ALLOWED)
    return tuple(value)


def allowed_models(asked: Sequence[str], model_ids: Sequence[str],
                   routable: Sequence[str]) -> list[str]:
    """The models a request may be routed to: those it asked for (all the routable ones when
    it names none), each known to the checkpoint and with an upstream."""
    try:
        check_model_ids(model_ids, asked)
    except ValueError as error:
        raise errors.bad_request(str(error), names.ERROR_UNKNOWN_MODEL) from None
    allowed = [m for m in asked if m in routable] if asked else list(routable)
    if not allowed:
        raise errors.bad_request(f"none of the models {', '.join(asked)} has an upstream "
                                 "here", names.ERROR_NO_UPSTREAM)
    return allowed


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
