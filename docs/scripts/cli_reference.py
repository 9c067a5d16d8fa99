"""Renders the command line reference from the command line's own argparse help.

The command's entry point is called with ``--help`` in this process; the first parser that
starts parsing is captured, and it and every subcommand parser below it (at any depth) print
their help. Subcommands added later appear without any change here.
"""

from __future__ import annotations

import argparse
import importlib
import inspect
import os
import sys
import tomllib
from collections.abc import Callable, Iterator
from pathlib import Path

COMMAND = "solvane"
WIDTH = 88


class _Captured(BaseException):  # passes through an entry point's `except Exception`
    def __init__(self, parser: argparse.ArgumentParser) -> None:
        super().__init__()
        self.parser = parser


def entry_point(pyproject: Path, command: str = COMMAND) -> str | None:
    """The "module:function" that pyproject.toml installs as the command, if it declares one."""
    scripts = tomllib.loads(pyproject.read_text()).get("project", {}).get("scripts", {})
    target = scripts.get(command)
    return str(target) if target else None


def _resolve(target: str) -> Callable[..., object]:
    module_name, _, attribute = target.partition(":")
    function: Callable[..., object] = importlib.import_module(module_name)
    for part in attribute.split("."):
        function = getattr(function, part)
    return function


def capture_parser(target: str, command: str = COMMAND) -> argparse.ArgumentParser:
    """Calls the entry point as ``command --help`` and returns the parser it builds."""
    main = _resolve(target)
    original = argparse.ArgumentParser.parse_known_args

    def intercept(self: argparse.ArgumentParser, *args: object, **kwargs: object) -> object:
        raise _Captured(self)

    argparse.ArgumentParser.parse_known_args = intercept  # type: ignore[method-assign]
    saved_argv = sys.argv
    sys.argv = [command, "--help"]
    try:
        # Entry points either read sys.argv or take the argument list as a required parameter.
        required = [
            p
            for p in inspect.signature(main).parameters.values()
            if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
        ]
        if required:
            main(["--help"])
        else:
            main()
    except _Captured as captured:
        return captured.parser
    finally:
        argparse.ArgumentParser.parse_known_args = original  # type: ignore[method-assign]
        sys.argv = saved_argv
    raise RuntimeError(f"{target} returned without parsing its arguments")


def walk(parser: argparse.ArgumentParser, path: tuple[str, ...] = ()) -> Iterator[
    tuple[tuple[str, ...], argparse.ArgumentParser]
]:
    """The parser and its subcommand parsers, depth first, in the order they were added."""
    yield path, parser
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            seen: set[int] = set()
            for name, sub in action.choices.items():
                if id(sub) in seen:  # an alias of a subcommand already shown
                    continue
                seen.add(id(sub))
                yield from walk(sub, (*path, name))


def render(parser: argparse.ArgumentParser, command: str = COMMAND) -> str:
    """Markdown: one section per command with its help text, as the command prints it."""
    sections = []
    # argparse wraps to the terminal's width; a fixed width keeps the page the same everywhere.
    saved_columns = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = str(WIDTH)
    try:
        texts = [(path, sub.format_help()) for path, sub in walk(parser)]
    finally:
        if saved_columns is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = saved_columns
    for path, text in texts:
        name = " ".join((command, *path))
        level = "##" if not path else "###"
        # The class lets the site wrap lines the page is too narrow for instead of cutting them.
        sections.append(f"{level} `{name}`\n\n```{{.text .cli-help}}\n{text.rstrip()}\n```\n")
    return "\n".join(sections)


def cli_reference_markdown(pyproject: Path, command: str = COMMAND) -> str:
    target = entry_point(pyproject, command)
    if target is None:
        return (
            f"This build installs no `{command}` command: `pyproject.toml` declares none "
            "under `[project.scripts]`.\n"
        )
    return render(capture_parser(target, command), command)
