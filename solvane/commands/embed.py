"""``solvane embed``: a prompts file embedded into a file that records which model made it."""

from __future__ import annotations

import argparse
from typing import Any

from solvane.embedding.known_models import DEFAULT_MODEL
from solvane.embedding.loading import RUNTIMES


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "embed",
        help="embed prompts (JSON Lines, CSV or Parquet with prompt_id and text) into a file",
        description="Embeds every prompt with the named model, in batches sorted by length, "
        "on ONNX Runtime by default (the embed extra; the model's ONNX export is downloaded "
        "from the Hugging Face hub by name, or read from a folder given with --embedder). "
        "Writes Parquet (prompt_id, embedding) or .npy (row i = prompt i) and records the "
        "model, dimension, runtime and normalisation: in the Parquet metadata, or in "
        "FILE.npy.json beside a .npy. train, evaluate, calibrate, add-model and route --input "
        "refuse a file made by another model than the checkpoint's.",
    )
    parser.add_argument("prompts", metavar="PROMPTS",
                        help="JSON Lines, CSV or Parquet with prompt_id and text")
    parser.add_argument("--output", required=True, metavar="FILE",
                        help="embeddings to write: .parquet or .npy; written only once every "
                        "prompt is embedded")
    parser.add_argument("--model", default=DEFAULT_MODEL, metavar="NAME",
                        help=f"the model, as checkpoints name it (default {DEFAULT_MODEL})")
    parser.add_argument("--embedder", default=None, metavar="REPO_OR_FOLDER",
                        help="load the model from this ONNX export (a hub repository or a "
                        "folder with onnx/model.onnx and tokenizer.json) instead of the one "
                        "known for --model")
    parser.add_argument("--runtime", choices=RUNTIMES, default="auto",
                        help="onnx (embed extra), sentence-transformers (embed-torch extra), or "
                        "auto: ONNX Runtime where an export is known or given (default)")
    parser.add_argument("--revision", default=None, metavar="COMMIT",
                        help="pin the hub repository to this commit or tag")
    parser.add_argument("--batch-size", type=int, default=32, metavar="N",
                        help="texts per run of the model (default 32)")
    parser.add_argument("--threads", type=int, default=None, metavar="N",
                        help="ONNX Runtime's threads (default: every CPU this process may use)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane.embedding.loading import load_embedder
    from solvane.embedding.prompts import OUTPUT_SUFFIXES, embed
    from solvane.errors import InputError
    from solvane.checks import check_at_least
    from solvane.output import check_not_an_input, check_output_path

    output = check_output_path(args.output, suffixes=OUTPUT_SUFFIXES, argument="--output")
    check_not_an_input(output, [args.prompts], argument="--output")
    check_at_least(1, ("--batch-size", args.batch_size), ("--threads", args.threads))
    from solvane.embedding.prompts import read_prompts

    prompt_ids, texts = read_prompts(args.prompts)  # refused before the model loads
    try:
        embedder = load_embedder(args.model, args.embedder, runtime=args.runtime,
                                 revision=args.revision, threads=args.threads,
                                 batch_size=args.batch_size)
    except ModuleNotFoundError as error:  # the runtime's extra is not installed
        raise InputError(str(error), source=f"--runtime {args.runtime}") from error
    embedded = embed(texts, prompt_ids=prompt_ids, embedder=embedder, output=output,
                     batch_size=args.batch_size)
    record = embedded.record
    print(f"wrote {args.output}: {len(embedded.prompt_ids)} prompts, {record.dimension} "
          f"dimensions, {record.model} on {record.runtime}, normalised {record.normalization}")
    return 0
