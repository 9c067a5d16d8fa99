"""A scrape of the gateway's /metrics as a test reads it."""

from __future__ import annotations

import urllib.request

from solvane.serve import names


def scrape(url: str) -> dict[str, float]:
    """Each sample line's ``name{labels}`` and its value."""
    with urllib.request.urlopen(url + names.PATH_METRICS, timeout=10) as answer:
        text = answer.read().decode()
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            values[name] = float(value)
    return values


def series(values: dict[str, float], name: str) -> list[tuple[dict[str, str], float]]:
    """The samples of metric ``name`` in a scrape, with their labels as a dict."""
    found = []
    for key, value in values.items():
        metric, _, rest = key.partition("{")
        if metric == name:
            pairs = [pair.split("=", 1) for pair in rest.rstrip("}").split(",") if pair]
            found.append(({k: v.strip('"') for k, v in pairs}, value))
    return found
