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
    # A stream cut on purpose is already in its request's line; the server's traceback
    # of it would only bury that line.
    logging.getLogger("uvicorn.error").addFilter(_not_a_stream_cut)


def _not_a_stream_cut(record: logging.LogRecord) -> bool:
    from solvane.serve.errors import StreamCut

    return not (record.exc_info and isinstance(record.exc_info[1], StreamCut))


def emit(event: str, **fields: Any) -> None:
    _logger.info(orjson.dumps({"event": event, **fields},
                              option=orjson.OPT_SERIALIZE_NUMPY).decode())


def milliseconds(seconds: float | None) -> float | None:
    return None if seconds is None else round(seconds * 1000.0, 3)
