"""``solvane evaluate``: the cost–quality curve of a checkpoint on held-out prompts."""

from __future__ import annotations

import argparse
import importlib.util
import json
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
    add_shifted_arguments(parser)
    parser.set_defaults(run=run)


def add_shifted_arguments(parser: argparse.ArgumentParser) -> None:
    from solvane.commands import ood_arguments

    group = parser.add_argument_group("new traffic")
    group.add_argument("--shifted", metavar="E",
                       help="embeddings of a second set of prompts, unlike the training ones "
                       "(new traffic): report how well the distance score separates it from "
                       "the held-out prompts (AUROC) and the curve of both sets together, "
                       "without and with the out-of-distribution policy")
    group.add_argument("--shifted-outcomes", metavar="O",
                       help="outcomes of the --shifted prompts, as --outcomes")
    ood_arguments.add_policy(parser, route_to_help="with --shifted: where the policy sends "
                             "flagged prompts, a model id or best (default best: the model "
                             "with the lowest overall error rate)")


def shifted_section(args: argparse.Namespace, inputs: held_out.HeldOut,
                    biases: list[float] | None) -> tuple[str, dict[str, Any]] | None:
    """The report on --shifted prompts (text and JSON), or None without them."""
    from solvane.commands import ood_arguments
    from solvane.errors import InputError
    from solvane.evaluate.shifted import shifted_report, shifted_text

    if (args.shifted is None) != (args.shifted_outcomes is None):
        raise InputError("--shifted and --shifted-outcomes go together",
                         source="--shifted" if args.shifted is None else "--shifted-outcomes")
    if args.shifted is None:
        for flag in ("out_of_distribution_above", "route_out_of_distribution_to"):
            if getattr(args, flag) is not None:
                raise InputError("only applies with --shifted",
                                 source="--" + flag.replace("_", "-"))
        return None
    if inputs.token_counts is not None:
        raise InputError("the shifted prompts have no token counts: leave out --tokens",
                         source="--shifted")
    chosen = ood_arguments.policy(args, inputs.distance_stats, inputs.checkpoint,
                                  default_route_to="best", source=args.checkpoint)
    assert chosen is not None  # a default is given
    stats, policy = chosen
    shifted = held_out.read_prompts(args, args.shifted, args.shifted_outcomes,
                                    inputs.checkpoint)
    report = shifted_report(inputs.checkpoint, stats, (inputs.embeddings, inputs.scores),
                            shifted, policy=policy, cost_biases=biases)
    return shifted_text(report), report.to_dict()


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
    for extra in (args.shifted, args.shifted_outcomes):
        check_not_an_input(json_path, [extra], argument="--json")
    inputs = held_out.read(args)
    result = curve(inputs.checkpoint, inputs.embeddings, inputs.scores,
                   cost_biases=biases, token_counts=inputs.token_counts)
    shifted = shifted_section(args, inputs, biases)
    print(curve_table(result, max_rows=args.rows))
    if shifted is not None:
        print("\n" + shifted[0])
    document = result.to_dict() if shifted is None else {**result.to_dict(),
                                                         "shifted": shifted[1]}
    # Both or neither: a failed chart leaves the JSON of an earlier run beside it, not a mix.
    outputs: list[tuple[Path, Callable[[str], object]]] = []
    if json_path is not None:
        outputs.append((json_path, text_writer(
            json.dumps(document, indent=2, allow_nan=False) + "\n")))
    if plot is not None:
        outputs.append((plot, lambda path: plot_curve(result, path)))
    write_files(outputs)
    return 0
