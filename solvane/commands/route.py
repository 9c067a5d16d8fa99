"""``solvane route``: route a Parquet prompt log with a checkpoint, locally or on a cluster."""

from __future__ import annotations

import argparse
from typing import Any


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "route",
        help="route every prompt of a Parquet log and write the routes as Parquet",
        description="Routes the prompts of a Parquet log (columns prompt_id and embedding) on "
        "a Dask cluster: a local one on this machine by default, or the scheduler at "
        "--address. Writes one Parquet part per task into the output directory; read in name "
        "order, their rows follow the input's.",
    )
    parser.add_argument("checkpoint", help="checkpoint file (.json, .msgpack or .bin)")
    parser.add_argument("--input", required=True, metavar="LOGS",
                        help="a Parquet file or a directory of them, with prompt_id and "
                        "embedding (a list of floats)")
    parser.add_argument("--output", required=True, metavar="ROUTED",
                        help="directory for the routes: prompt_id, model_id, cluster_id, "
                        "cluster_distance and, with --alternatives, alternatives")
    parser.add_argument("--cost-bias", type=float, default=0.5, metavar="B",
                        help="0 ranks by error rate alone, larger values favour cheaper models "
                        "(default 0.5)")
    parser.add_argument("--alternatives", type=int, default=0, metavar="N",
                        help="also write the next N ranked models of every prompt (default 0)")
    parser.add_argument("--address", default=None, metavar="ADDRESS",
                        help="scheduler of a running Dask cluster, e.g. tcp://head:8786; its "
                        "workers must be able to read the checkpoint, input and output paths "
                        "(default: a local cluster with one worker per core)")
    parser.add_argument("--workers", type=int, default=None, metavar="N",
                        help="workers of the local cluster (default: one per core)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    import os

    from solvane import distributed
    from solvane.checkpoints import read_checkpoint
    from solvane.errors import InputError

    if args.alternatives < 0:
        raise InputError(f"must be at least 0, got {args.alternatives}", source="--alternatives")
    checkpoint = read_checkpoint(args.checkpoint)
    parts = distributed.plan_parts(args.input)  # a missing or unreadable input fails here
    # Workers on other machines read the file themselves; a local cluster gets the bytes.
    source = os.path.abspath(args.checkpoint) if args.address else checkpoint
    with distributed.connect(args.address, n_workers=args.workers) as client:
        routed = distributed.route_parquet(
            source, args.input, args.output, client, cost_bias=args.cost_bias,
            alternatives=args.alternatives, show_progress=True)
    print(f"routed {routed.n_rows} prompts from {len(parts)} parts into {args.output}")
    return 0
