"""``solvane embed``: a prompts file embedded into a file that records which model made it."""

from __future__ import annotations

import argparse
import dataclasses
from typing import TYPE_CHECKING, Any

from solvane.embedding.known_models import DEFAULT_MODEL
from solvane.embedding.loading import RUNTIMES

if TYPE_CHECKING:
    from solvane.embedding.prompts import EmbeddedPrompts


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
        "refuse a file made by another model than the checkpoint's. With --export-onnx, "
        "writes a model's ONNX export (fp32 and int8) into the --output folder instead.",
    )
    parser.add_argument("prompts", metavar="PROMPTS", nargs="?",
                        help="JSON Lines, CSV or Parquet with prompt_id and text")
    parser.add_argument("--output", required=True, metavar="FILE",
                        help="embeddings to write: .parquet or .npy; written only once every "
                        "prompt is embedded (with --export-onnx: the folder to write)")
    parser.add_argument("--skip-empty", action="store_true",
                        help="leave out prompts whose text is empty or only whitespace "
                        "(refused by default: such a vector says nothing of a prompt)")
    parser.add_argument("--export-onnx", default=None, metavar="MODEL",
                        help="export this sentence-transformers model to ONNX in the --output "
                        "folder: onnx/model.onnx (checked against PyTorch), its int8 version "
                        "onnx/model_quantized.onnx (the model MODEL:int8), tokenizer.json and "
                        "solvane-export.json; needs the embed-export extra")
    parser.add_argument("--overwrite", action="store_true",
                        help="with --export-onnx: replace an --output folder that holds files")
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
    if args.export_onnx is not None:
        return _export(args)
    if args.prompts is None:
        from solvane.errors import InputError

        raise InputError("give the prompts file to embed (or --export-onnx MODEL)",
                         source="PROMPTS")
    from solvane.checks import check_at_least
    from solvane.embedding.loading import load_embedder
    from solvane.embedding.prompts import OUTPUT_SUFFIXES, embed
    from solvane.errors import InputError
    from solvane.output import check_not_an_input, check_output_path

    output = check_output_path(args.output, suffixes=OUTPUT_SUFFIXES, argument="--output")
    check_not_an_input(output, [args.prompts], argument="--output")
    check_at_least(1, ("--batch-size", args.batch_size), ("--threads", args.threads))
    from solvane.embedding.prompts import read_prompts, without_empty

    prompt_ids, texts = read_prompts(args.prompts)  # refused before the model loads
    prompt_ids, texts, n_empty = without_empty(prompt_ids, texts, args.skip_empty, args.prompts)
    try:
        embedder = load_embedder(args.model, args.embedder, runtime=args.runtime,
                                 revision=args.revision, threads=args.threads,
                                 batch_size=args.batch_size)
    except ModuleNotFoundError as error:  # the runtime's extra is not installed
        raise InputError(str(error), source=f"--runtime {args.runtime}") from error
    embedded = dataclasses.replace(
        embed(texts, prompt_ids=prompt_ids, embedder=embedder, output=output,
              batch_size=args.batch_size), n_empty_skipped=n_empty)
    record = embedded.record
    print(f"wrote {args.output}: {len(embedded.prompt_ids)} prompts, {record.dimension} "
          f"dimensions, {record.model} on {record.runtime}, normalised {record.normalization}"
          f"{_counts(embedded)}")
    return 0


def _counts(embedded: EmbeddedPrompts) -> str:
    """The summary's word on texts left out and texts cut at the model's limit."""
    parts = [f"{embedded.n_empty_skipped} empty skipped"] if embedded.n_empty_skipped else []
    if embedded.n_at_limit is not None:
        parts.append(f"{embedded.n_at_limit} at the model's token limit (longer ones cut)")
    return "; " + ", ".join(parts) if parts else ""


def _export(args: argparse.Namespace) -> int:
    from solvane.embedding.onnx_export import export_onnx
    from solvane.errors import InputError

    if args.prompts is not None:
        raise InputError("--export-onnx takes no prompts file", source=args.prompts)
    try:
        record = export_onnx(args.export_onnx, args.output, revision=args.revision,
                             overwrite=args.overwrite)
    except ModuleNotFoundError as error:
        raise InputError(str(error), source="--export-onnx") from error
    except ValueError as error:  # an int8 name, or an export whose vectors are not the model's
        if isinstance(error, InputError):
            raise
        raise InputError(str(error), source="--export-onnx") from error
    fp32, *int8 = record["files"].values()
    made = (f" and {int8[0]['model']} (cosine to fp32 {int8[0]['mean_cosine_to_fp32']} mean, "
            f"{int8[0]['min_cosine_to_fp32']} min)" if int8 else
            f" (its int8 model is {record['int8']})")
    print(f"wrote {args.output}: {record['model']} (cosine to sentence-transformers at least "
          f"{fp32['min_cosine_to_sentence_transformers']}){made}; load with --model NAME "
          f"--embedder {args.output}")
    return 0
