"""The decision put into an answer: a field of the JSON body, or of a stream's first event.

Only the first event of a stream is rewritten; every other byte passes through as the
upstream sent it.
"""

from __future__ import annotations

import re
from typing import Any

import orjson

# An event ends at a blank line; upstreams write LF or CRLF line ends.
_EVENT_END = re.compile(rb"\r?\n\r?\n")


def first_event_end(buffer: bytes) -> int:
    """The index just past the first complete event in ``buffer``, or -1 if none is complete."""
    match = _EVENT_END.search(buffer)
    return -1 if match is None else match.end()


def with_field(body: bytes, name: str, value: Any) -> bytes:
    """A JSON object's bytes with ``name`` set to ``value``; anything else unchanged.

    The field is written into the object's bytes rather than the object parsed and written
    again, so every other byte is the upstream's: integers beyond 64 bits stay integers, and
    nesting deeper than the writer takes stays as it was.
    """
    try:
        document = orjson.loads(body)
    except orjson.JSONDecodeError:
        return body
    if not isinstance(document, dict):
        return body
    if name in document:
        # Written into the bytes it would be there twice, and readers disagree on which counts.
        document[name] = value
        try:
            return orjson.dumps(document)
        except orjson.JSONEncodeError:
            return body
    field = orjson.dumps(name) + b":" + orjson.dumps(value)
    content = body.rstrip()
    closing = content.rindex(b"}")
    separator = b"," if document else b""
    return content[:closing] + separator + field + content[closing:] + body[len(content):]


def with_field_in_first_event(buffer: bytes, name: str, value: Any) -> bytes:
    """``buffer`` (a first event, maybe followed by more bytes) with the field set in the
    event's JSON data; an event without JSON data is left as it is."""
    end = first_event_end(buffer)
    if end < 0:
        return buffer
    event, rest = buffer[:end], buffer[end:]
    lines = event.split(b"\n")
    for i, line in enumerate(lines):
        if line.startswith(b"data:"):
            data = line[5:].rstrip(b"\r")
            lead = b" " if data.startswith(b" ") else b""
            changed = with_field(data.strip(), name, value)
            cr = b"\r" if line.endswith(b"\r") else b""
            lines[i] = b"data:" + lead + changed + cr
            break
    return b"\n".join(lines) + rest
