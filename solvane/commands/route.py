"""``solvane route``: prompts given as text, embedded as the checkpoint was trained, routed;
or, with ``--input``, every prompt of a Parquet log routed on a Dask cluster."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import Any

from solvane.commands import arguments

PROMPT_WIDTH = 46


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "route",
        help="route prompts given as text with a checkpoint and its embedding model",
        description="Embeds each prompt with the checkpoint's embedding model (needs the embed "
        "extra), normalises it as the checkpoint records and prints the chosen model, the "
        "cluster and the runner-up. With --input and --output instead of prompts, routes "
        "every prompt of a Parquet log (columns prompt_id and embedding) on a Dask cluster "
        "(needs the distributed extra): a local one by default, or the scheduler at "
        "--address; writes one Parquet part per task, whose rows in name order follow the "
        "input's.",
    )
    parser.add_argument("checkpoint", help="checkpoint file (.json, .msgpack or .bin)")
    parser.add_argument("prompts", nargs="*", metavar="PROMPT",
                        help='prompt text; "-" reads one prompt per line from standard input')
    parser.add_argument("--cost-bias", type=float, default=0.5, metavar="B",
                        help="0 ranks by error rate alone; larger values favour cheaper models "
                        "(default 0.5)")
    parser.add_argument("--model", action="append", default=[], metavar="ID", dest="models",
                        help="consider only this model (repeat for several; default: all)")
    parser.add_argument("--embedder", default=None, metavar="NAME_OR_PATH",
                        help="the model's ONNX export (a hub repository or a folder with "
                        "onnx/model.onnx and tokenizer.json), or a model for sentence-transformers "
                        "(embed-torch extra) (default: the checkpoint's embedding model)")
    parser.add_argument("--embedding-model", default=None, metavar="NAME",
                        help="which model --embedder is, when its path does not say")
    parser.add_argument("--allow-model-mismatch", action="store_true",
                        help="route even though the embedder's name differs from the "
                        "checkpoint's")
    parser.add_argument("--explain", action="store_true",
                        help="after the table, the top three models of each prompt with their "
                        "scores, error rates and normalised prices")
    parser.add_argument("--trust-remote-code", action="store_true",
                        help="let the embedding model run its own code, if the checkpoint "
                        "allows it too")
    log = parser.add_argument_group("routing a Parquet log on a Dask cluster")
    log.add_argument("--input", default=None, metavar="LOGS",
                     help="a Parquet file or a directory of them, with prompt_id and embedding "
                     "(a list of floats)")
    log.add_argument("--output", default=None, metavar="ROUTED",
                     help="directory for the routes: prompt_id, model_id, cluster_id, "
                     "cluster_distance and, with --alternatives, alternatives")
    arguments.add_allow_other_embedding_model(log)
    log.add_argument("--alternatives", type=int, default=0, metavar="N",
                     help="also write the next N ranked models of every prompt (default 0)")
    log.add_argument("--address", default=None, metavar="ADDRESS",
                     help="scheduler of a running Dask cluster, e.g. tcp://head:8786; its "
                     "workers must be able to read the checkpoint, input and output paths "
                     "(default: a local cluster with one worker per core)")
    log.add_argument("--workers", type=int, default=None, metavar="N",
                     help="workers of the local cluster (default: one per core)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane.checkpoints import read_checkpoint
    from solvane.errors import InputError
    from solvane.router import Router

    if args.input is not None or args.output is not None:
        return route_log(args)
    if not args.prompts:
        raise InputError("give prompts to route, or --input and --output for a Parquet log",
                         source="route")
    prompts = [line.rstrip("\n") for line in sys.stdin if line.strip()] \
        if args.prompts == ["-"] else args.prompts
    checkpoint = read_checkpoint(args.checkpoint)
    try:
        router = Router(checkpoint, args.embedder, embedding_model=args.embedding_model,
                        allow_model_mismatch=args.allow_model_mismatch,
                        trust_remote_code=args.trust_remote_code)
    except (ValueError, ModuleNotFoundError) as error:
        raise InputError(str(error), source=args.checkpoint) from error
    print(routes_table(prompts, router.route_many(prompts, cost_bias=args.cost_bias,
                                                  models=args.models)))
    if args.explain:
        for prompt in prompts:
            print(f"\n{shorten(prompt)}")
            print(explanation_table(router.explain(prompt, args.cost_bias, args.models)))
    return 0


def route_log(args: argparse.Namespace) -> int:
    """Routes the Parquet log at ``--input`` into ``--output`` on a Dask cluster."""
    import os

    from solvane import distributed
    from solvane.checkpoints import read_checkpoint
    from solvane.embedding_record import checked_embedding_model
    from solvane.errors import InputError

    if args.prompts:
        raise InputError("give prompts or --input, not both", source="route")
    for flag, value in (("--input", args.input), ("--output", args.output)):
        if value is None:
            raise InputError("a Parquet log needs both --input and --output", source=flag)
    if args.alternatives < 0:
        raise InputError(f"must be at least 0, got {args.alternatives}", source="--alternatives")
    checkpoint = read_checkpoint(args.checkpoint)
    checked_embedding_model(args.input, checkpoint.embedding_model, argument="--input",
                            allow_other=args.allow_other_embedding_model)
    parts = distributed.plan_parts(args.input)  # a missing or unreadable input fails here
    # Workers on other machines read the file themselves; a local cluster gets the bytes.
    source = os.path.abspath(args.checkpoint) if args.address else checkpoint
    with distributed.connect(args.address, n_workers=args.workers) as client:
        routed = distributed.route_parquet(
            source, args.input, args.output, client, cost_bias=args.cost_bias,
            models=args.models, alternatives=args.alternatives, show_progress=True)
    print(f"routed {routed.n_rows} prompts from {len(parts)} parts into {args.output}")
    return 0


def routes_table(prompts: Sequence[str], results: Sequence[Any], indent: str = "") -> str:
    """One line per prompt: the prompt (shortened), its cluster, the model and the runner-up."""
    lines = [f"{'prompt':<{PROMPT_WIDTH}}  {'cluster':>7}  {'chosen model':<24} runner-up"]
    for prompt, result in zip(prompts, results):
        runner_up = result.alternatives[0] if result.alternatives else "-"
        lines.append(f"{shorten(prompt):<{PROMPT_WIDTH}}  {result.cluster_id:>7}  "
                     f"{result.selected_model or '-':<24} {runner_up}")
    return "\n".join(indent + line for line in lines)


def explanation_table(explanation: Any, top: int = 3, indent: str = "") -> str:
    """The first ``top`` models of an engine explanation with the terms of their scores.

    The score is the error rate plus the cost weight times the normalised price, lowest
    first; the numbers are the engine's own float32 values.
    """
    lines = [f"cluster {explanation.cluster_id}, cost weight {explanation.cost_weight:.4g}: "
             "score = error rate + cost weight x normalised price",
             f"  {'model':<24} {'score':>6} {'error rate':>10} {'normalised price':>16}"]
    for entry in explanation.ranking[:top]:
        lines.append(f"  {entry.model_id:<24} {entry.score:>6.3f} {entry.error_rate:>10.3f} "
                     f"{entry.normalized_cost:>16.3f}")
    return "\n".join(indent + line for line in lines)


def shorten(prompt: str) -> str:
    """The prompt on one line, cut to the table's column with an ellipsis."""
    line = " ".join(prompt.split())
    return line if len(line) <= PROMPT_WIDTH else line[: PROMPT_WIDTH - 3] + "..."
