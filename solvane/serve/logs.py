"""One JSON object per line on standard error: a line per request, and the gateway's events.

Prompt text and upstream keys never reach these lines unless the operator asks for prompts;
keys never at all.
"""

from __future__ import annotations

import logging
import sys
from typing import Any

import orjson

_logger = logging.getLogger("solvane.serve")


def configure() -> None:
    """Sends the gateway's lines to standard error, unformatted (each is already JSON)."""
    if not _logger.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(message)s"))
        _logger.addHandler(handler)
    _logger.setLevel(logging.INFO)
    _logger.propagate = False


def emit(event: str, **fields: Any) -> None:
    _logger.info(orjson.dumps({"event": event, **fields},
                              option=orjson.OPT_SERIALIZE_NUMPY).decode())


def milliseconds(seconds: float | None) -> float | None:
    return None if seconds is None else round(seconds * 1000.0, 3)
