"""Inputs shared by ``solvane evaluate`` and ``solvane calibrate``: a checkpoint and held-out
prompts with their outcomes (and optionally the tokens of each call), read and checked in full
before any work."""

from __future__ import annotations

import argparse
import dataclasses
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.commands import arguments


@dataclasses.dataclass(frozen=True)
class HeldOut:
    checkpoint: ext.SolvaneCheckpoint
    embeddings: npt.NDArray[np.floating[Any]]
    scores: npt.NDArray[np.float64]
    token_counts: npt.NDArray[np.float64] | None


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("checkpoint", metavar="CHECKPOINT",
                        help="checkpoint to evaluate: .json, .msgpack or .bin")
    arguments.add_embeddings(parser)
    arguments.add_allow_other_embedding_model(parser)
    arguments.add_outcomes(parser)
    parser.add_argument("--tokens", metavar="T",
                        help="Parquet, CSV or JSON Lines with prompt_id, input_tokens and "
                        "output_tokens (and model_id for counts per model): cost in USD per "
                        "query; without it, the blended price per 1M tokens")


def inputs(args: argparse.Namespace) -> list[str | None]:
    """The files ``read`` reads, which no output may replace."""
    return [args.checkpoint, args.embeddings, args.outcomes, args.tokens]


def read(args: argparse.Namespace) -> HeldOut:
    from solvane.checkpoints import read_checkpoint
    from solvane.embedding.record import checked_embedding_model
    from solvane.tables import read_embeddings, read_outcomes, read_token_counts, score_matrix

    checkpoint = read_checkpoint(args.checkpoint)
    checked_embedding_model(args.embeddings, checkpoint.embedding_model,
                            allow_other=args.allow_other_embedding_model)
    embeddings = read_embeddings(args.embeddings)
    model_ids = [m.model_id for m in checkpoint.models]
    scores = score_matrix(embeddings, read_outcomes(args.outcomes), model_ids,
                          outcomes_source=args.outcomes)
    tokens = None if args.tokens is None else read_token_counts(args.tokens, embeddings,
                                                                model_ids)
    return HeldOut(checkpoint, embeddings.matrix, scores, tokens)
