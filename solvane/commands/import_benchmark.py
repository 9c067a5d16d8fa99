"""``solvane import``: a public benchmark's files turned into the package's table files."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

FORMAT_HELP = {
    "mmlu": "a folder with responses/mmlu_<subject>.csv and contaminated_prompts.jsonl",
    "per-model": "a folder of per-model .jsonl result files (or one such file)",
    "mt-bench": "a folder with question.jsonl, judgements.jsonl and contaminated_prompts.jsonl",
}


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "import",
        help="turn a public benchmark's files into prompts, outcomes, models and tokens files",
        description="Reads a public router benchmark in its publisher's format and writes "
        "prompts.jsonl (prompt_id, text: the input of solvane embed), outcomes.jsonl "
        "(prompt_id, model_id, score), and where known models.csv (prices per 1M tokens) "
        "and tokens.jsonl (tokens of every call) into a new folder. Formats: "
        + "; ".join(f"{name}: {text}" for name, text in FORMAT_HELP.items()) + ".",
    )
    parser.add_argument("format", choices=tuple(FORMAT_HELP), metavar="FORMAT",
                        help=f"one of {', '.join(FORMAT_HELP)}")
    parser.add_argument("source", metavar="SOURCE", help="the publisher's folder (or file)")
    parser.add_argument("--output", required=True, metavar="DIR",
                        help="folder to create (or an empty one); written only once every "
                        "file is complete")
    parser.add_argument("--models", default=None, metavar="M",
                        help="CSV, JSON or Parquet with model_id, input_price and "
                        "output_price for formats without prices, written as models.csv")
    parser.add_argument("--held-out", type=float, default=None, metavar="SHARE",
                        help="also split by a hash of each prompt's text within its subject "
                        "or data set: SHARE of them into DIR/test, the rest into DIR/train")
    parser.add_argument("--keep-contaminated", action="store_true",
                        help="keep the prompts the publisher lists as contaminated")
    parser.add_argument("--clip-scores", action="store_true",
                        help="clip scores slightly outside [0, 1] (per-model) into it")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane import public_data
    from solvane.errors import InputError
    from solvane.output import check_new_folder, check_not_an_input, write_new_folder
    from solvane.tables import read_models

    if args.held_out is not None and not 0.0 < args.held_out < 1.0:
        raise InputError(f"must lie strictly between 0 and 1, got {args.held_out}",
                         source="--held-out")
    if args.clip_scores and args.format != "per-model":
        raise InputError(f"applies to per-model only, not {args.format}",
                         source="--clip-scores")
    if args.keep_contaminated and args.format == "per-model":
        raise InputError("applies to mmlu and mt-bench only", source="--keep-contaminated")
    check_new_folder(args.output, argument="--output")
    check_not_an_input(args.output, [args.source, args.models], argument="--output")
    options: dict[str, Any] = {}
    if args.format == "per-model":
        options["clip_scores"] = args.clip_scores
    else:
        options["leave_out_contaminated"] = not args.keep_contaminated
    benchmark = public_data.read_benchmark(args.format, args.source, **options)
    if args.models is not None:
        models = read_models(args.models)
        known = {m.model_id for m in models}
        missing = [m for m in benchmark.model_ids if m not in known]
        if missing:
            raise InputError(f"has no row for model {missing[0]!r} of {args.source}",
                             source=args.models, column="model_id")
        benchmark = benchmark.with_prices(models)

    held = None if args.held_out is None else public_data.held_out_mask(
        benchmark.texts, benchmark.groups, args.held_out)

    def write(folder: str) -> None:
        if held is None:
            public_data.write_tables(benchmark, folder)
            return
        for name, rows in (("train", ~held), ("test", held)):
            (Path(folder) / name).mkdir()
            public_data.write_tables(benchmark.subset(rows), Path(folder) / name)

    write_new_folder(args.output, write, argument="--output")
    left_out = f", {benchmark.excluded} left out as contaminated" if benchmark.excluded else ""
    split = "" if held is None else f" ({int(held.sum())} in test/)"
    print(f"wrote {args.output}: {len(benchmark)} prompts{split}, {len(benchmark.model_ids)} "
          f"models{left_out}")
    return 0
