"""The ``solvane`` command: one subcommand per module in ``solvane.commands``.

Each command module exposes ``register(subparsers)``, which adds its parser and sets
``run`` (a function of the parsed arguments returning the exit status) as a default. Bad
input reaches the user as one line on standard error and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from solvane import __version__
from solvane.commands import (
    add_model,
    calibrate,
    embed,
    evaluate,
    import_benchmark,
    inspect,
    route,
    serve,
    train,
    update,
)
from solvane.errors import InputError

# The command modules, in the order their commands are listed in the help.
COMMANDS = (
    embed, train, add_model, inspect, evaluate, calibrate, route, update, serve, import_benchmark,
)

EXIT_INPUT_ERROR = 1


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="solvane",
        description="Train, inspect and edit routing checkpoints for the solvane_core_ext engine.",
    )
    parser.add_argument("--version", action="version", version=f"solvane {__version__}")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in COMMANDS:
        command.register(subparsers)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status (0 on success)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.run(args)
    except InputError as error:
        print(f"solvane {args.command}: {error.for_command_line()}", file=sys.stderr)
        return EXIT_INPUT_ERROR
    return status


if __name__ == "__main__":
    sys.exit(main())
