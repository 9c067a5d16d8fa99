"""``solvane calibrate``: the cost_bias that meets a budget or a quality bar."""

from __future__ import annotations

import argparse
from typing import Any

from solvane.commands import held_out, ood_arguments


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "calibrate",
        help="choose the cost_bias that meets a cost, quality or premium-share target",
        description="Evaluates every decision the engine makes on the held-out prompts and "
        "prints the cost_bias that meets the target (the cheapest one, or for a budget the "
        "best one within it) with a bootstrap interval. A larger cost_bias favours cheaper "
        "models.",
    )
    held_out.add_arguments(parser)
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--max-cost", type=float, metavar="X",
                        help="mean cost per query at most X (in the cost unit of evaluate)")
    target.add_argument("--min-quality", type=float, metavar="Y",
                        help="mean quality at least Y")
    target.add_argument("--min-relative-quality", type=float, metavar="Z",
                        help="at least Z times the quality of the best single model")
    target.add_argument("--max-share", type=float, metavar="W",
                        help="at most a share W of calls to the --premium models")
    parser.add_argument("--premium", nargs="+", default=[], metavar="ID",
                        help="model ids whose share of calls --max-share limits")
    parser.add_argument("--resamples", type=int, default=1000, metavar="N",
                        help="bootstrap resamples over prompts (default 1000)")
    parser.add_argument("--json", metavar="OUT", help="also write the result as JSON (.json)")
    ood_arguments.add_policy(parser, route_to_help="calibrate with the out-of-distribution "
                             "policy on: flagged prompts go to this model id, or best (the "
                             "model with the lowest overall error rate), at every cost_bias")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane.evaluate import calibrate
    from solvane.evaluate.report import calibration_text
    from solvane.output import check_not_an_input, check_output_path, write_text

    json_path = None if args.json is None else check_output_path(
        args.json, suffixes=(".json",), argument="--json")
    check_not_an_input(json_path, held_out.inputs(args), argument="--json")
    inputs = held_out.read(args)
    policy = ood_arguments.policy(args, inputs.distance_stats, inputs.checkpoint,
                                  default_route_to=None, source=args.checkpoint)
    result = calibrate(
        inputs.checkpoint, inputs.embeddings, inputs.scores, max_cost=args.max_cost,
        min_quality=args.min_quality, min_relative_quality=args.min_relative_quality,
        max_share=args.max_share, premium=args.premium, token_counts=inputs.token_counts,
        n_resamples=args.resamples,
        out_of_distribution=policy,
    )
    print(calibration_text(result))
    if policy is not None:
        print(policy_line(inputs.checkpoint, *policy))
    if json_path is not None:
        write_text(json_path, result.to_json() + "\n")
    return 0


def policy_line(checkpoint: Any, stats: Any, policy: Any) -> str:
    """What the calibration assumed of prompts unlike the training ones."""
    from solvane.ood import policy_target

    target = policy_target(policy, checkpoint) or "the engine's choice (flagged only)"
    return (f"with the out-of-distribution policy on: prompts beyond the {policy.above:g} "
            f"quantile of held-out distances go to {target}")
