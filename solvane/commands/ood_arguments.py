"""The out-of-distribution policy as ``solvane evaluate`` and ``solvane calibrate`` take it."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING

import solvane_core_ext as ext

from solvane.errors import InputError

if TYPE_CHECKING:
    from solvane.ood import DistanceStats, OutOfDistribution


def add_policy(parser: argparse.ArgumentParser, *, route_to_help: str) -> None:
    group = parser.add_argument_group("prompts unlike the training prompts")
    group.add_argument("--out-of-distribution-above", type=float, default=None, metavar="Q",
                       help="flag prompts whose distance to their center lies beyond this "
                       "quantile of the held-out prompts' distances, 0 to 1 (default: the "
                       "checkpoint's threshold)")
    group.add_argument("--route-out-of-distribution-to", default=None, metavar="MODEL",
                       help=route_to_help)


def policy(
    args: argparse.Namespace, stats: DistanceStats | None, checkpoint: ext.SolvaneCheckpoint, *,
    default_route_to: str | None, source: str,
) -> tuple[DistanceStats, OutOfDistribution] | None:
    """The statistics and the policy the flags ask for, checked against the checkpoint; None
    when no flag asks for one and there is no default."""
    from solvane.ood import OutOfDistribution, check_policy

    route_to = args.route_out_of_distribution_to or default_route_to
    if route_to is None and args.out_of_distribution_above is None:
        return None
    if stats is None:
        raise InputError("records no distance statistics, so no prompt can be judged out of "
                         "distribution: train it again", source=source)
    try:
        chosen = OutOfDistribution(
            above=stats.above if args.out_of_distribution_above is None
            else args.out_of_distribution_above, route_to=route_to)
        check_policy(chosen, checkpoint)
    except ValueError as error:
        flag = ("--out-of-distribution-above" if "above" in str(error)
                else "--route-out-of-distribution-to")
        raise InputError(str(error), source=flag) from None
    return stats, chosen
