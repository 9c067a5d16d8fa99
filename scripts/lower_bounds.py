"""Prints one NAME==VERSION line per dependency of the package and of the extras named in the
first argument (comma-separated), at the lower bound its range in pyproject.toml declares.

scripts/check_installs.sh installs these, so each declared lower bound is a tested one. A
dependency without a lower bound is an error: it would leave the oldest release untested.
"""

from __future__ import annotations

import pathlib
import re
import sys
import tomllib

PYPROJECT = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
LOWER_BOUND = re.compile(r"^(?P<name>[A-Za-z0-9_.\-]+(\[[^\]]*\])?)\s*>=\s*(?P<version>[^,;\s]+)")


def lower_bounds(extras: list[str]) -> list[str]:
    project = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["project"]
    requirements = list(project["dependencies"])
    for extra in extras:
        requirements += project["optional-dependencies"][extra]
    pins: dict[str, str] = {}
    for requirement in requirements:
        match = LOWER_BOUND.match(requirement)
        if match is None:
            raise SystemExit(f"lower_bounds: {requirement!r} declares no lower bound (>=)")
        key = re.sub(r"\[.*\]", "", match["name"]).lower().replace("_", "-")
        pins[key] = f"{match['name']}=={match['version']}"
    return list(pins.values())


if __name__ == "__main__":
    print("\n".join(lower_bounds(sys.argv[1].split(",") if len(sys.argv) > 1 else [])))
