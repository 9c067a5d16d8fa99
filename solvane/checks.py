"""Checks on what a caller asks for, shared by the package, the commands and the gateway.

Each refusal is a ValueError of one line, raised before any work is done, so the command
line and the gateway can show it as it is.
"""

from __future__ import annotations

import difflib
import math
import struct
from collections.abc import Iterable, Sequence

from solvane.errors import InputError

# How many known ids a refusal suggests, and how alike an id must be to be suggested.
_SUGGESTIONS = 3
_SIMILARITY = 0.6


def finite_cost_bias(value: object, name: str = "cost_bias") -> float:
    """``value`` as a float, refused unless it is a finite number.

    A finite value outside [0, 1] is kept: the engine extrapolates the cost weight. NaN would
    silently pick the checkpoint's first model and infinity the dearest, so both are refused.
    """
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        try:
            number = float(value)  # type: ignore[arg-type]
        except (TypeError, ValueError):
            raise ValueError(f"{name} must be a finite number, got {value!r}") from None
    else:
        number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, got {number!r}")
    if not _fits_float32(number):
        raise ValueError(f"{name} must be a finite number, got {number!r}, which is infinite "
                         "as the engine's 32-bit float")
    return number


def check_at_least(minimum: int, *counts: tuple[str, int | None]) -> None:
    """Refuses the first of the (name, count) pairs below ``minimum``, naming it; a count of
    None (an option left at its default) passes."""
    for name, count in counts:
        if count is not None and count < minimum:
            raise InputError(f"must be at least {minimum}, got {count}", source=name)


def _fits_float32(number: float) -> bool:
    """Whether the engine, which takes cost_bias as a 32-bit float, sees a finite value."""
    try:
        (narrowed,) = struct.unpack("f", struct.pack("f", number))
    except OverflowError:
        return False
    return math.isfinite(narrowed)


def check_model_ids(known: Iterable[str], requested: Sequence[str]) -> None:
    """Refuses the first id in ``requested`` that is not among ``known``, naming the closest.

    The engine itself answers an unknown id with an empty result (no model eligible); a
    person who typed the id wants to hear about the typo instead.
    """
    known_ids = list(dict.fromkeys(known))
    known_set = set(known_ids)
    for model_id in requested:
        if model_id not in known_set:
            raise ValueError(unknown_model_message(model_id, known_ids))


def unknown_model_message(model_id: str, known_ids: Sequence[str]) -> str:
    """The one-line refusal of ``model_id``: the closest known ids, or all when none is close."""
    closest = difflib.get_close_matches(model_id, known_ids, n=_SUGGESTIONS, cutoff=_SIMILARITY)
    if closest:
        return f"unknown model {model_id!r}; closest: {', '.join(closest)}"
    return f"unknown model {model_id!r}; the checkpoint has: {', '.join(known_ids)}"
