"""``solvane route``: prompts given as text, embedded as the checkpoint was trained, routed;
or, with ``--input``, every prompt of a Parquet log routed on a Dask cluster."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from solvane.errors import InputError
from solvane.commands import arguments

PROMPT_WIDTH = 46
PARQUET_MAGIC = b"PAR1"
# Options that only a Parquet log takes, refused with prompts given as text.
LOG_ONLY = (("--alternatives", "alternatives", 0), ("--address", "address", None),
            ("--workers", "workers", None), ("--overwrite", "overwrite", False),
            ("--skip-invalid", "skip_invalid", None), ("--dashboard", "dashboard", False))


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "route",
        help="route prompts given as text with a checkpoint and its embedding model",
        description="Embeds each prompt with the checkpoint's embedding model (needs the embed "
        "extra), normalises it as the checkpoint records and prints the chosen model, the "
        "cluster and the runner-up (with --json, one JSON object per prompt with the whole "
        "decision). With --input and --output instead of prompts, routes every prompt of a "
        "Parquet log (columns prompt_id and embedding) on a Dask cluster (needs the "
        "distributed extra): a local one by default, or the scheduler at --address; writes "
        "one Parquet part per task of whole row groups, whose rows in name order follow the "
        "input's, into a folder that appears only when every part is written.",
    )
    parser.add_argument("checkpoint", help="checkpoint file (.json, .msgpack or .bin)")
    parser.add_argument("prompts", nargs="*", metavar="PROMPT",
                        help='prompt text; "-" reads one prompt per line from standard input')
    parser.add_argument("--cost-bias", type=float, default=0.5, metavar="B",
                        help="0 ranks by error rate alone; larger values favour cheaper models "
                        "(default 0.5; a finite number)")
    parser.add_argument("--model", action="append", default=[], metavar="ID", dest="models",
                        help="consider only this model (repeat for several; default: all); an "
                        "id the checkpoint does not have is refused")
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
                        "scores, error rates and normalised prices (with --json, the whole "
                        "ranking in each object)")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object per line and prompt: prompt, model, "
                        "cluster, distance, alternatives, cost_bias, distance_quantile, "
                        "out_of_distribution (and explanation)")
    parser.add_argument("--trust-remote-code", action="store_true",
                        help="let the embedding model run its own code, if the checkpoint "
                        "allows it too")
    log = parser.add_argument_group("routing a Parquet log on a Dask cluster")
    log.add_argument("--input", default=None, metavar="LOGS",
                     help="a Parquet file or a directory of them, with prompt_id and embedding "
                     "(a list of floats)")
    log.add_argument("--output", default=None, metavar="OUT",
                     help="with --input: the folder for the routes (prompt_id, model_id, "
                     "cluster_id, cluster_distance and, with --alternatives, alternatives); "
                     "with prompts: a file for what would be printed; never an input")
    log.add_argument("--overwrite", action="store_true",
                     help="replace an --output folder that already holds files (refused "
                     "otherwise); it is replaced only when every part is written")
    log.add_argument("--skip-invalid", default=None, metavar="FILE.jsonl",
                     help="route the rows that can be routed and list the others in this "
                     "JSON Lines file (prompt_id, file, row_group, row, column, reason); "
                     "without it, the first such row stops the run, named by file, row group "
                     "and row")
    arguments.add_allow_other_embedding_model(log)
    log.add_argument("--alternatives", type=int, default=0, metavar="N",
                     help="also write the next N ranked models of every prompt (default 0)")
    log.add_argument("--address", default=None, metavar="ADDRESS",
                     help="scheduler of a running Dask cluster, e.g. tcp://head:8786; its "
                     "workers must be able to read the checkpoint, input and output paths "
                     "(default: a local cluster with one worker per core)")
    log.add_argument("--connect-timeout", type=float, default=10.0, metavar="S",
                     help="seconds to wait for the scheduler at --address (default 10)")
    log.add_argument("--workers", type=int, default=None, metavar="N",
                     help="workers of the local cluster (default: one per core)")
    log.add_argument("--dashboard", nargs="?", const=True, default=False, metavar="ADDRESS",
                     help="start the local cluster's dashboard, at :8787 or ADDRESS (needs "
                     "bokeh; default: none)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane.checks import finite_cost_bias

    try:
        args.cost_bias = finite_cost_bias(args.cost_bias, "--cost-bias")
    except ValueError as error:
        raise InputError(str(error)) from None
    if args.input is not None:
        return route_log(args)
    for flag, name, default in LOG_ONLY:
        if getattr(args, name) != default:
            raise InputError("only routes a Parquet log (with --input)", source=flag)
    if not args.prompts:
        raise InputError("give prompts to route, or --input and --output for a Parquet log",
                         source="route")
    return route_text(args)


def route_text(args: argparse.Namespace) -> int:
    """Routes the prompts given as text; prints the table, or JSON Lines with ``--json``."""
    from solvane.ood import stats_from_sections
    from solvane.output import check_not_an_input, check_takes_a_new_file, text_writer, write_file
    from solvane.router import Router
    from solvane.sections import read_sectioned

    if args.output is not None:
        check_takes_a_new_file(Path(args.output), source=f"--output {args.output}")
        check_not_an_input(args.output, [args.checkpoint], argument="--output")
    sectioned = read_sectioned(args.checkpoint)
    checkpoint = sectioned.checkpoint
    check_models(checkpoint, args.models)
    prompts = [line.rstrip("\n") for line in sys.stdin if line.strip()] \
        if args.prompts == ["-"] else args.prompts
    try:
        router = Router(checkpoint, args.embedder, embedding_model=args.embedding_model,
                        allow_model_mismatch=args.allow_model_mismatch,
                        trust_remote_code=args.trust_remote_code,
                        distance_stats=stats_from_sections(sectioned.sections,
                                                           source=args.checkpoint))
    except InputError:
        raise  # an embedding model that cannot be had already says which and how, in one line
    except (ValueError, ModuleNotFoundError, OSError) as error:
        raise InputError(str(error).splitlines()[0], source=args.checkpoint) from error
    results = router.route_many(prompts, cost_bias=args.cost_bias, models=args.models)
    explanations = [router.explain(p, args.cost_bias, args.models) for p in prompts] \
        if args.explain else None
    if args.json:
        text = "".join(json.dumps(decision(prompt, result, args.cost_bias,
                                           explanations[i] if explanations else None)) + "\n"
                       for i, (prompt, result) in enumerate(zip(prompts, results)))
    else:
        # A terminal is as wide as it is; a file or a pipe gets every prompt whole.
        cut = args.output is None and sys.stdout.isatty()
        text = routes_text(prompts, results, cut=cut) + "\n"
        for prompt, explanation in zip(prompts, explanations or []):
            text += f"\n{shorten(prompt) if cut else prompt}\n"
            text += explanation_table(explanation) + "\n"
    if args.output is None:
        sys.stdout.write(text)
    else:
        write_file(args.output, text_writer(text))
    return 0


def check_models(checkpoint: Any, models: Sequence[str]) -> None:
    """Refuses a --model id the checkpoint does not have, naming the closest."""
    from solvane.checks import check_model_ids

    try:
        check_model_ids([m.model_id for m in checkpoint.models], models)
    except ValueError as error:
        raise InputError(str(error), source="--model") from None


def decision(prompt: str, result: Any, cost_bias: float, explanation: Any = None) -> dict[str, Any]:
    """One prompt's whole decision as a JSON object; ``model`` is null when no model was
    eligible."""
    entry: dict[str, Any] = {
        "prompt": prompt,
        "model": result.selected_model or None,
        "cluster": result.cluster_id,
        "distance": float(result.cluster_distance),
        "alternatives": list(result.alternatives),
        "cost_bias": cost_bias,
        # null where the checkpoint records no held-out distances to compare with
        "distance_quantile": result.distance_quantile,
        "out_of_distribution": result.out_of_distribution,
    }
    if explanation is not None:
        entry["explanation"] = {
            "cost_weight": float(explanation.cost_weight),
            "ranking": [{"model": e.model_id, "score": float(e.score),
                         "error_rate": float(e.error_rate),
                         "normalized_cost": float(e.normalized_cost)}
                        for e in explanation.ranking],
        }
    return entry


def route_log(args: argparse.Namespace) -> int:
    """Routes the Parquet log at ``--input`` into ``--output`` on a Dask cluster."""
    from solvane import distributed
    from solvane.checkpoints import engine_for, read_checkpoint
    from solvane.checks import check_at_least
    from solvane.embedding.record import checked_embedding_model
    from solvane.output import check_apart, check_new_folder, check_side_file

    if args.prompts:
        raise InputError("give prompts or --input, not both", source="route")
    if args.output is None:
        raise InputError("a Parquet log needs both --input and --output", source="--output")
    for flag in ("json", "explain"):
        if getattr(args, flag):
            raise InputError("only routes prompts given as text", source=f"--{flag}")
    check_at_least(0, ("--alternatives", args.alternatives))
    check_at_least(1, ("--workers", args.workers))
    if not args.connect_timeout > 0:
        raise InputError(f"must be more than 0, got {args.connect_timeout}",
                         source="--connect-timeout")
    check_is_a_log(args.input)
    checkpoint = read_checkpoint(args.checkpoint)
    check_models(checkpoint, args.models)
    checked_embedding_model(args.input, checkpoint.embedding_model, argument="--input",
                            allow_other=args.allow_other_embedding_model)
    check_apart(args.output, [args.input, args.checkpoint], argument="--output")
    if args.skip_invalid is not None:
        check_side_file(args.skip_invalid, [args.input, args.checkpoint], args.output,
                        argument="--skip-invalid")
    check_new_folder(args.output, overwrite=args.overwrite, argument="--output")
    # A missing or unreadable input, a missing column or another dimension fails here,
    # before a cluster is started.
    distributed.plan_parts(args.input, columns=("prompt_id", "embedding"),
                           dim=engine_for(checkpoint).embedding_dim)
    # Workers on other machines read the file themselves; a local cluster gets the bytes.
    source = os.path.abspath(args.checkpoint) if args.address else checkpoint
    with distributed.connect(args.address, n_workers=args.workers, dashboard=args.dashboard,
                             timeout=args.connect_timeout) as client:
        routed = distributed.route_parquet(
            source, args.input, args.output, client, cost_bias=args.cost_bias,
            models=args.models, alternatives=args.alternatives, overwrite=args.overwrite,
            invalid_rows=args.skip_invalid, show_progress=True)
    summary = f"routed {routed.n_rows} prompts from {len(routed.parts)} parts into {args.output}"
    if routed.invalid_rows is not None:
        summary += f"; left out {routed.n_invalid} invalid rows, listed in {routed.invalid_rows}"
    print(summary)
    return 0


def check_is_a_log(path: str) -> None:
    """Refuses an --input file that is not Parquet, saying what --input takes: a prompts file
    given there is the likely mistake, and Arrow's words for it name no cause."""
    source = Path(path)
    if not source.is_file():
        return  # a folder of parts, or a missing path, is reported by the planner
    with open(source, "rb") as file:
        if file.read(4) == PARQUET_MAGIC:
            return
    raise InputError("is not a Parquet file: --input takes an embeddings log (prompt_id and "
                     "embedding); make one from a prompts file with solvane embed PROMPTS "
                     "--output LOG.parquet, or give prompts as text to route them",
                     source=f"--input {path}")


def routes_text(prompts: Sequence[str], results: Sequence[Any], indent: str = "",
                 *, cut: bool = True) -> str:
    """One line per prompt: the prompt (shortened when ``cut``), its cluster, the model and
    the runner-up."""
    width = max([PROMPT_WIDTH] if cut else [len("prompt"), *(len(one_line(p)) for p in prompts)])
    lines = [f"{'prompt':<{width}}  {'cluster':>7}  {'chosen model':<24} runner-up"]
    for prompt, result in zip(prompts, results):
        runner_up = result.alternatives[0] if result.alternatives else "-"
        shown = shorten(prompt) if cut else one_line(prompt)
        lines.append(f"{shown:<{width}}  {result.cluster_id:>7}  "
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


def one_line(prompt: str) -> str:
    """The prompt with its line breaks and runs of spaces as single spaces."""
    return " ".join(prompt.split())


def shorten(prompt: str) -> str:
    """The prompt on one line, cut to the table's column with an ellipsis."""
    line = one_line(prompt)
    return line if len(line) <= PROMPT_WIDTH else line[: PROMPT_WIDTH - 3] + "..."
