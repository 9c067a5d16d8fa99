"""``solvane update``: a checkpoint updated with the outcomes of the traffic it routed."""

from __future__ import annotations

import argparse
from typing import Any

from solvane.commands import arguments


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "update",
        help="update a checkpoint with the feedback on the decisions it made",
        description="Joins the gateway's decision logs to the feedback by decision_id, adds "
        "each outcome to its cluster's counts (weighted by inverse propensity) and re-derives "
        "the error rates with the checkpoint's prior; centers and models stay. Prints the "
        "drift per cluster and model and the old and new checkpoint's estimated quality and "
        "cost on the feedback at several cost biases, and refuses to write a checkpoint "
        "estimated worse at any of them unless --force.",
    )
    parser.add_argument("checkpoint", help="the checkpoint that made the decisions")
    parser.add_argument("--decisions", nargs="+", required=True, metavar="LOG",
                        help="decision logs (JSON lines; every rotated file of every gateway); "
                        "a quoted pattern such as 'logs/decisions.*.jsonl' is expanded")
    parser.add_argument("--feedback", nargs="+", required=True, metavar="LOG",
                        help="feedback files (JSON lines with decision_id and score or good); "
                        "patterns as for --decisions")
    parser.add_argument("--output", default=None, metavar="NEW",
                        help="the updated checkpoint (.json, .msgpack or .bin); required "
                        "unless --report-only")
    parser.add_argument("--report-only", action="store_true",
                        help="print the drift table and the estimates; write nothing")
    parser.add_argument("--new-clusters", action="store_true",
                        help="cluster the feedback prompts of drifted clusters into new "
                        "clusters (needs decisions logged with logging.embeddings: true)")
    parser.add_argument("--skip-other-checkpoints", action="store_true",
                        help="leave out (and count) the decisions another checkpoint made, "
                        "instead of refusing them: a log goes on across reloads")
    parser.add_argument("--force", action="store_true",
                        help="write the checkpoint even when it is estimated worse")
    parser.add_argument("--min-relative-quality", type=float, default=None, metavar="Z",
                        help="the target the cost_bias was calibrated for (a share of the "
                        "best single model's quality): the report's first line says whether "
                        "the logged traffic still meets it")
    parser.add_argument("--scheduler", default=None, metavar="ADDRESS",
                        help="count the logs on a Dask cluster: a scheduler address such as "
                        "tcp://head:8786, or 'local' for a local cluster (needs the "
                        "distributed extra)")
    parser.add_argument("--seed", type=int, default=0, metavar="S",
                        help="random state of the new clusters' k-means (default 0)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    import contextlib

    from solvane.errors import InputError
    from solvane.output import check_checkpoint_path, check_not_an_input
    from solvane.sections import write_sectioned
    from solvane.train import update
    from solvane.train.update_report import report_lines

    decisions = expanded(args.decisions, "--decisions")
    feedback = expanded(args.feedback, "--feedback")
    output = None
    if not args.report_only:
        if args.output is None:
            raise InputError("is required unless --report-only", source="--output")
        output = check_checkpoint_path(args.output)
        check_not_an_input(output, [args.checkpoint, *decisions, *feedback],
                           argument="--output")
    if args.min_relative_quality is not None and not 0 < args.min_relative_quality <= 1:
        raise InputError(f"must lie in (0, 1], got {args.min_relative_quality}",
                         source="--min-relative-quality")
    arguments.check_non_negative("--seed", args.seed)
    with contextlib.ExitStack() as stack:
        client = None
        if args.scheduler is not None:
            from solvane import distributed

            address = None if args.scheduler == "local" else args.scheduler
            client = stack.enter_context(distributed.connect(address))
        result = update(args.checkpoint, decisions, feedback,
                        new_clusters=args.new_clusters, random_state=args.seed, client=client,
                        skip_other_checkpoints=args.skip_other_checkpoints)
    print("\n".join(report_lines(result, args.min_relative_quality)))
    if output is None:
        return 0
    if result.is_worse and not args.force:
        at = ", ".join(f"{e.cost_bias:g} ({e.new_objective:.4f} < {e.old_objective:.4f})"
                       for e in result.worse_estimates)
        raise InputError(f"not written: the updated checkpoint is estimated worse on the "
                         f"logged traffic at cost_bias {at}; --force writes it anyway",
                         source=f"--output {args.output}")
    write_sectioned(result.sectioned, output)
    checkpoint = result.sectioned.checkpoint
    print(f"wrote {args.output}: {checkpoint.n_clusters} clusters "
          f"({result.n_new_clusters} new), {len(checkpoint.models)} models")
    return 0


def expanded(patterns: list[str], flag: str) -> list[str]:
    """The files given, with quoted patterns expanded (in name order), each one once."""
    import glob
    import os

    from solvane.errors import InputError

    files: list[str] = []
    for pattern in patterns:
        matches = ([pattern] if os.path.exists(pattern) or not glob.has_magic(pattern)
                   else sorted(glob.glob(pattern)))
        if not matches:
            raise InputError("matches no file", source=f"{flag} {pattern}")
        files.extend(m for m in matches if m not in files)
    for path in files:
        if not os.path.isfile(path):
            raise InputError("is not a file", source=f"{flag} {path}")
    return files
