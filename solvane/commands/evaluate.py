"""``solvane evaluate``: the cost–quality curve of a checkpoint on held-out prompts."""

from __future__ import annotations

import argparse
import importlib.util
from collections.abc import Callable
from pathlib import Path
from typing import Any

from solvane.commands import arguments, held_out

PLOT_SUFFIXES = (".png", ".svg", ".pdf")


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "evaluate",
        help="cost–quality curve of a checkpoint on held-out prompts, against single models",
        description="Routes the held-out prompts with the engine at every cost_bias where a "
        "decision changes and prints mean quality, mean cost and the models called, the "
        "single models, the oracle and the metrics. A larger cost_bias favours cheaper models.",
    )
    held_out.add_arguments(parser)
    parser.add_argument("--plot", metavar="PNG",
                        help="also draw the chart (.png, .svg or .pdf; needs the plot extra)")
    parser.add_argument("--json", metavar="OUT", help="also write the curve as JSON (.json)")
    arguments.add_cost_biases(parser, "route at this cost_bias only, instead of 0 to 1 in "
                              "steps of 0.01 and every bias where a decision changes")
    parser.add_argument("--rows", type=int, default=25, metavar="N",
                        help="at most this many rows in the table (default 25)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane.errors import InputError
    from solvane.checks import check_at_least
    from solvane.evaluate import curve, plot_curve
    from solvane.evaluate.report import curve_table
    from solvane.output import check_not_an_input, check_output_path, text_writer, write_files

    plot = None if args.plot is None else check_output_path(
        args.plot, suffixes=PLOT_SUFFIXES, argument="--plot")
    json_path = None if args.json is None else check_output_path(
        args.json, suffixes=(".json",), argument="--json")
    check_not_an_input(json_path, held_out.inputs(args), argument="--json")
    check_not_an_input(plot, [*held_out.inputs(args), json_path], argument="--plot")
    if plot is not None and importlib.util.find_spec("matplotlib") is None:
        raise InputError("drawing needs matplotlib: pip install 'solvane-core[plot]'",
                         source="--plot")
    biases = arguments.cost_biases("--cost-bias", args.cost_bias)
    check_at_least(2, ("--rows", args.rows))
    inputs = held_out.read(args)
    result = curve(inputs.checkpoint, inputs.embeddings, inputs.scores,
                   cost_biases=biases, token_counts=inputs.token_counts)
    print(curve_table(result, max_rows=args.rows))
    # Both or neither: a failed chart leaves the JSON of an earlier run beside it, not a mix.
    outputs: list[tuple[Path, Callable[[str], object]]] = []
    if json_path is not None:
        outputs.append((json_path, text_writer(result.to_json() + "\n")))
    if plot is not None:
        outputs.append((plot, lambda path: plot_curve(result, path)))
    write_files(outputs)
    return 0
