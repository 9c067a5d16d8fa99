"""Inputs shared by ``solvane evaluate`` and ``solvane calibrate``: a checkpoint and held-out
prompts with their outcomes (and optionally the tokens of each call), read and checked in full
before any work."""

from __future__ import annotations

import argparse
import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.commands import arguments

if TYPE_CHECKING:
    from solvane.ood import DistanceStats


@dataclasses.dataclass(frozen=True)
class HeldOut:
    checkpoint: ext.SolvaneCheckpoint
    embeddings: npt.NDArray[np.floating[Any]]
    scores: npt.NDArray[np.float64]
    token_counts: npt.NDArray[np.float64] | None
    # The checkpoint's held-out distance statistics (None when it records none).
    distance_stats: DistanceStats | None = None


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
    from solvane.ood import stats_from_sections
    from solvane.sections import read_sectioned
    from solvane.tables import read_token_counts

    sectioned = read_sectioned(args.checkpoint)
    checkpoint = sectioned.checkpoint
    embeddings, scores = _read_set(args, args.embeddings, args.outcomes, checkpoint)
    model_ids = [m.model_id for m in checkpoint.models]
    tokens = None if args.tokens is None else read_token_counts(args.tokens, embeddings,
                                                                model_ids)
    return HeldOut(checkpoint, embeddings.matrix, scores, tokens,
                   stats_from_sections(sectioned.sections, source=args.checkpoint))


def read_prompts(
    args: argparse.Namespace, embeddings_path: str, outcomes_path: str,
    checkpoint: ext.SolvaneCheckpoint,
) -> tuple[npt.NDArray[np.floating[Any]], npt.NDArray[np.float64]]:
    """A further set of prompts (embeddings and their scores per checkpoint model), checked
    as the held-out ones are."""
    embeddings, scores = _read_set(args, embeddings_path, outcomes_path, checkpoint)
    return embeddings.matrix, scores


def _read_set(
    args: argparse.Namespace, embeddings_path: str, outcomes_path: str,
    checkpoint: ext.SolvaneCheckpoint,
) -> tuple[Any, npt.NDArray[np.float64]]:
    from solvane.embedding.record import checked_embedding_model
    from solvane.tables import read_embeddings, read_outcomes, score_matrix

    checked_embedding_model(embeddings_path, checkpoint.embedding_model,
                            allow_other=args.allow_other_embedding_model)
    embeddings = read_embeddings(embeddings_path)
    scores = score_matrix(embeddings, read_outcomes(outcomes_path),
                          [m.model_id for m in checkpoint.models],
                          outcomes_source=outcomes_path)
    return embeddings, scores
