"""``solvane add-model``: bring a new model into a checkpoint without retraining it."""

from __future__ import annotations

import argparse
import sys
import warnings
from typing import Any

from solvane.commands import arguments


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "add-model",
        help="add a model evaluated on a small labelled set to a checkpoint",
        description="Assigns the labelled prompts to the checkpoint's clusters and gives the "
        "new model per-cluster error rates from its outcomes, shrunk toward its overall rate. "
        "Centers and the other models stay as they are. Outcome rows of other models are "
        "ignored.",
    )
    parser.add_argument("checkpoint", help="checkpoint to extend (.json, .msgpack or .bin)")
    parser.add_argument("--model-id", required=True, metavar="ID", help='"provider/name"')
    parser.add_argument("--input-price", required=True, type=float, metavar="P",
                        help="USD per 1M input tokens")
    parser.add_argument("--output-price", required=True, type=float, metavar="Q",
                        help="USD per 1M output tokens")
    arguments.add_embeddings(parser)
    arguments.add_allow_other_embedding_model(parser)
    arguments.add_outcomes(parser)
    arguments.add_output(parser)
    arguments.add_prior_strength(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    import pyarrow.compute as pc

    from solvane.checkpoints import Model
    from solvane.embedding.record import checked_embedding_model
    from solvane.errors import InputError
    from solvane.output import check_checkpoint_path, check_not_an_input
    from solvane.sections import read_sectioned, write_sectioned
    from solvane.tables import read_embeddings, read_outcomes, score_matrix
    from solvane.train import PriceRangeWarning, add_model

    output = check_checkpoint_path(args.output)
    # Writing over the checkpoint read would lose the original if the result is not wanted.
    check_not_an_input(output, [args.checkpoint, args.embeddings, args.outcomes],
                       argument="--output")
    arguments.check_non_negative("--prior-strength", args.prior_strength)
    arguments.check_non_negative("--input-price", args.input_price)
    arguments.check_non_negative("--output-price", args.output_price)
    if not args.model_id:
        raise InputError("must not be empty", source="--model-id")
    model = Model(args.model_id, args.input_price, args.output_price)
    # The sections (outcome counts, training report) come along so the result keeps them.
    sectioned = read_sectioned(args.checkpoint)
    checkpoint = sectioned.checkpoint
    checked_embedding_model(args.embeddings, checkpoint.embedding_model,
                            allow_other=args.allow_other_embedding_model)
    embeddings = read_embeddings(args.embeddings)
    if embeddings.matrix.shape[1] != checkpoint.feature_dim:
        raise InputError(
            f"embeddings have {embeddings.matrix.shape[1]} dimensions, the checkpoint "
            f"{checkpoint.feature_dim}", source=args.embeddings,
        )
    if checkpoint.clustering.normalization == "l2":
        embeddings.check_directions()
    outcomes = read_outcomes(args.outcomes)
    outcomes = outcomes.filter(pc.equal(outcomes.column("model_id"), model.model_id))
    scores = score_matrix(embeddings, outcomes, [model.model_id], outcomes_source=args.outcomes)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", PriceRangeWarning)
        grown = add_model(sectioned, model, embeddings.matrix, scores[:, 0],
                          prior_strength=args.prior_strength)
    for warning in caught:
        if issubclass(warning.category, PriceRangeWarning):
            print(f"solvane add-model: warning: {warning.message}", file=sys.stderr)
        else:
            warnings.showwarning(warning.message, warning.category, warning.filename,
                                 warning.lineno)
    write_sectioned(grown, output)
    print(f"wrote {args.output}: {model.model_id} added, {len(grown.checkpoint.models)} models")
    return 0
