"""Building, editing and saving checkpoints through the engine's own reader and writers.

Every checkpoint this package makes is a JSON document read by
``SolvaneCheckpoint.from_json_string``, which validates it, and every file holds the bytes of
the checkpoint's own writers, put in place whole by ``solvane.output``. There is no second
writer of either format here.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

FORMAT_VERSION = "2.0"
DTYPES = ("float32", "float64")
NORMALIZATIONS = ("l2", "none")


@dataclasses.dataclass(frozen=True)
class Model:
    """A candidate model: an id such as "provider/name" and its prices in USD per 1M tokens."""

    model_id: str
    input_price: float
    output_price: float

    def __post_init__(self) -> None:
        if not self.model_id:
            raise ValueError("model_id must not be empty")
        for name in ("input_price", "output_price"):
            price = float(getattr(self, name))
            if not math.isfinite(price) or price < 0:
                raise ValueError(f"{name} of {self.model_id} must be finite and >= 0, got {price}")


@dataclasses.dataclass(frozen=True)
class ClusteringInfo:
    """What the clustering section of a checkpoint records about how the centers were made."""

    n_clusters: int
    random_state: int = 0
    max_iter: int = 300
    n_init: int = 10
    algorithm: str = "lloyd"
    normalization: str = "l2"


def build_checkpoint(
    centers: npt.ArrayLike,
    error_rates: npt.ArrayLike,
    models: Sequence[Model],
    *,
    clustering: ClusteringInfo | None = None,
    embedding_model: str = "",
    dtype: str = "float32",
    cost_bias_min: float = 0.0,
    cost_bias_max: float = 1.0,
    metrics: Mapping[str, Any] | None = None,
) -> ext.SolvaneCheckpoint:
    """A validated checkpoint from centers (k, d) and error rates (m, k), row j for models[j].

    Raises ValueError for a bad dtype or shape, and whatever validation of the document raises.
    """
    if dtype not in DTYPES:
        raise ValueError(f"dtype must be one of {DTYPES}, got {dtype!r}")
    center_matrix = np.asarray(centers, dtype=np.float64).astype(dtype)
    rates = np.asarray(error_rates, dtype=np.float32)
    if center_matrix.ndim != 2:
        raise ValueError(f"centers must be a 2-D array, got shape {center_matrix.shape}")
    n_clusters = center_matrix.shape[0]
    if rates.shape != (len(models), n_clusters):
        raise ValueError(
            f"error_rates must have shape ({len(models)}, {n_clusters}), got {rates.shape}"
        )
    info = clustering or ClusteringInfo(n_clusters=n_clusters)
    document: dict[str, Any] = {
        "version": FORMAT_VERSION,
        "embedding": {"model": embedding_model, "dtype": dtype, "trust_remote_code": False},
        "clustering": dataclasses.asdict(dataclasses.replace(info, n_clusters=n_clusters)),
        "routing": {"cost_bias_min": float(cost_bias_min), "cost_bias_max": float(cost_bias_max)},
        "models": [
            {
                "model_id": model.model_id,
                "cost_per_1m_input_tokens": float(model.input_price),
                "cost_per_1m_output_tokens": float(model.output_price),
                # float32 values widened to double print as the shortest text that reads back
                # as the same float32, so nothing is lost on the way through JSON.
                "error_rates": [float(rate) for rate in rates[j]],
            }
            for j, model in enumerate(models)
        ],
        "cluster_centers": center_matrix.astype(np.float64).tolist(),
    }
    if metrics is not None:
        document["metrics"] = dict(metrics)
    return ext.SolvaneCheckpoint.from_json_string(json.dumps(document, allow_nan=False))


def checkpoint_document(checkpoint: ext.SolvaneCheckpoint) -> dict[str, Any]:
    """The checkpoint as a JSON document (a dict), to edit and read back with from_document."""
    document: dict[str, Any] = json.loads(checkpoint.to_json_string())
    return document


def from_document(document: Mapping[str, Any]) -> ext.SolvaneCheckpoint:
    """Reads an edited document back through the validating JSON reader."""
    return ext.SolvaneCheckpoint.from_json_string(json.dumps(document, allow_nan=False))


def models_of(checkpoint: ext.SolvaneCheckpoint) -> list[Model]:
    """The checkpoint's candidate models with their prices, in checkpoint order."""
    return [
        Model(m.model_id, m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens)
        for m in checkpoint.models
    ]


def is_msgpack_path(path: str | os.PathLike[str]) -> bool:
    """The engine's file-name rule: ".msgpack" or ".bin" is MessagePack, anything else JSON."""
    name = os.fspath(path)
    return name.endswith(".msgpack") or name.endswith(".bin")


def save_checkpoint(checkpoint: ext.SolvaneCheckpoint, path: str | os.PathLike[str]) -> None:
    """Writes with the checkpoint's own writer chosen by the name, as load_checkpoint reads it.

    The file appears whole or not at all: it is written beside the target and renamed into
    place, so a full disk or a crash leaves the previous file as it was. A file that cannot
    be written is an InputError naming it and the reason.
    """
    from solvane.output import write_checkpoint

    write_checkpoint(checkpoint, path)


def engine_for(checkpoint: ext.SolvaneCheckpoint) -> ext.Solvane32 | ext.Solvane64:
    """The engine of the checkpoint's precision: Solvane32 for float32, Solvane64 for float64."""
    if checkpoint.dtype == "float64":
        return ext.Solvane64.from_checkpoint(checkpoint)
    return ext.Solvane32.from_checkpoint(checkpoint)


def read_checkpoint(path: str | os.PathLike[str]) -> ext.SolvaneCheckpoint:
    """Loads and validates a checkpoint file; a file the engine refuses becomes an InputError."""
    from solvane.errors import InputError

    source = os.fspath(path)
    try:
        checkpoint = ext.load_checkpoint(source)
        checkpoint.validate()  # the MessagePack reader does not validate by itself
    except (RuntimeError, ValueError, IndexError, OverflowError, MemoryError) as error:
        raise InputError(f"not a usable checkpoint: {error}", source=source) from error
    return checkpoint
