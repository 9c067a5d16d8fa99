"""Reading the publishers' JSON Lines files line by line, so every refusal names the file, the
line (its row, counted from 1) and the field, nested fields written with dots."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Iterator
from typing import Any

from solvane.errors import InputError


def json_lines(path: str | os.PathLike[str]) -> Iterator[tuple[int, dict[str, Any]]]:
    """(line number, object) for every non-blank line of the file."""
    source = os.fspath(path)
    try:
        with open(source, encoding="utf-8") as file:
            lines = file.readlines()
    except (OSError, UnicodeDecodeError) as error:
        raise InputError(f"cannot read: {error}", source=source) from error
    for number, line in enumerate(lines, start=1):
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except json.JSONDecodeError as error:
            raise InputError(f"not valid JSON: {error.msg}", source=source, row=number) from error
        if not isinstance(value, dict):
            raise InputError("must be a JSON object", source=source, row=number)
        yield number, value


def field(record: dict[str, Any], name: str, source: str, row: int) -> Any:
    """The value at a dotted path such as ``evaluation_result.score``; refused when missing."""
    value: Any = record
    for part in name.split("."):
        if not isinstance(value, dict) or part not in value or value[part] is None:
            raise InputError("missing value", source=source, row=row, column=name)
        value = value[part]
    return value


def text_field(record: dict[str, Any], name: str, source: str, row: int) -> str:
    value = field(record, name, source, row)
    if not isinstance(value, str) or not value.strip():
        raise InputError(f"must be a non-empty string, got {value!r:.40}", source=source,
                         row=row, column=name)
    return value


def number_field(record: dict[str, Any], name: str, source: str, row: int) -> float:
    """A finite number (JSON booleans are not numbers here)."""
    value = field(record, name, source, row)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise InputError(f"must be a finite number, got {value!r:.40}", source=source, row=row,
                         column=name)
    return float(value)


def id_field(record: dict[str, Any], name: str, source: str, row: int) -> str:
    """An id given as a string or an integer, as a string."""
    value = field(record, name, source, row)
    if isinstance(value, bool) or not isinstance(value, (int, str)) or value == "":
        raise InputError(f"must be a non-empty string or an integer, got {value!r:.40}",
                         source=source, row=row, column=name)
    return str(value)
