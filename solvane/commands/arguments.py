"""Arguments that several commands share, described once so their help reads the same."""

from __future__ import annotations

import argparse
import math

import numpy as np

from solvane.checks import finite_cost_bias
from solvane.errors import InputError


def add_embeddings(parser: argparse.ArgumentParser, *, required: bool = True) -> None:
    parser.add_argument("--embeddings", required=required, metavar="E",
                        help=".npy (row i = the prompt its record FILE.npy.json lists at i, or "
                        "prompt id i without one), or Parquet / JSON Lines with prompt_id and "
                        "embedding (a list of floats)")


def add_allow_other_embedding_model(parser: argparse._ActionsContainer) -> None:
    parser.add_argument("--allow-other-embedding-model", action="store_true",
                        help="use embeddings whose record names another model than the "
                        "checkpoint (a renamed copy of the same model)")


def add_outcomes(parser: argparse.ArgumentParser, *, required: bool = True) -> None:
    parser.add_argument("--outcomes", required=required, metavar="O",
                        help="Parquet, CSV or JSON Lines with prompt_id, model_id and score in "
                        "[0, 1] (1 = right or best answer), one row per evaluated pair (the "
                        "long form: a model evaluated later adds rows, not a column; the wide "
                        "form, one score column per model, is what train --dataset reads)")


def add_models(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--models", required=True, metavar="M",
                        help="CSV, JSON or Parquet with model_id, input_price and output_price "
                        "(USD per 1M tokens)")


def add_output(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--output", required=True, metavar="OUT",
                        help="checkpoint to write: .json, .msgpack or .bin; written only once "
                        "everything succeeded")


def add_prior_strength(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--prior-strength", type=float, default=None, metavar="S",
                        help="pseudo-outcomes shrinking per-cluster error rates toward each "
                        "model's overall rate (default: chosen on held-out outcomes)")


def add_cost_biases(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument("--cost-bias", type=float, action="append", default=None, metavar="B",
                        help=f"{what}; repeat for several (a finite number; larger favours "
                        "cheaper models)")


def cost_biases(flag: str, values: list[float] | None) -> list[float] | None:
    """Refuses, before any work, a cost bias that is NaN or infinite (NaN would pick the
    checkpoint's first model and infinity the dearest, whatever the prices)."""
    if values is None:
        return None
    try:
        # The engine routes in float32: a value beyond its range arrives as infinity.
        with np.errstate(over="ignore"):
            return [finite_cost_bias(float(np.float32(value)), name=flag) for value in values]
    except ValueError as error:
        raise InputError(str(error)) from error


def check_non_negative(flag: str, value: float | None) -> None:
    """Refuses, before any work, a number given with ``flag`` that is negative or not finite."""
    if value is not None and not (math.isfinite(value) and value >= 0):
        raise InputError(f"must be finite and >= 0, got {value}", source=flag)
