"""Builders shared by the Python tests.

Each builder returns a fresh, small, valid value; a test changes the one field
it is about. Import them with ``from conftest import ...``.
"""

import json
import pathlib
import struct
from typing import Any

import numpy as np

import solvane_core_ext as ext


def _runs_under_asan() -> bool:
    try:
        return "libasan" in pathlib.Path("/proc/self/maps").read_text()
    except OSError:
        return False


# Set when the module is the instrumented build, with the sanitizer runtime
# preloaded into the interpreter.
RUNS_UNDER_ASAN = _runs_under_asan()

# Three clusters on the first three axes of a four-dimensional space, so an
# embedding equal to a center lands in that cluster at distance zero.
CENTERS = [
    [1.0, 0.0, 0.0, 0.0],
    [0.0, 1.0, 0.0, 0.0],
    [0.0, 0.0, 1.0, 0.0],
]
DIM = 4
MODEL_IDS = ["openai/gpt-4", "anthropic/claude-haiku", "local-model"]


def checkpoint_dict(**overrides: Any) -> dict:
    """A valid float32 checkpoint document; keyword arguments replace top-level keys."""
    doc = {
        "version": "2.0",
        "embedding": {"model": "example/embedder", "dtype": "float32", "trust_remote_code": False},
        "clustering": {
            "n_clusters": 3,
            "random_state": 7,
            "max_iter": 100,
            "n_init": 4,
            "algorithm": "lloyd",
            "normalization": "l2",
        },
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": [
            {
                "model_id": MODEL_IDS[0],
                "cost_per_1m_input_tokens": 10.0,
                "cost_per_1m_output_tokens": 30.0,
                "error_rates": [0.125, 0.25, 0.5],
            },
            {
                "model_id": MODEL_IDS[1],
                "cost_per_1m_input_tokens": 0.25,
                "cost_per_1m_output_tokens": 1.25,
                "error_rates": [0.375, 0.125, 0.625],
            },
            {
                "model_id": MODEL_IDS[2],
                "cost_per_1m_input_tokens": 0.0,
                "cost_per_1m_output_tokens": 0.0,
                "error_rates": [0.5, 0.5, 0.25],
            },
        ],
        "cluster_centers": [list(row) for row in CENTERS],
    }
    doc.update(overrides)
    return doc


def float64_dict(**overrides: Any) -> dict:
    """checkpoint_dict with float64 precision."""
    doc = checkpoint_dict(**overrides)
    doc["embedding"] = dict(doc["embedding"], dtype="float64")
    return doc


def checkpoint(doc: dict | None = None) -> ext.SolvaneCheckpoint:
    """A checkpoint read (and validated) from a JSON document."""
    return ext.SolvaneCheckpoint.from_json_string(json.dumps(doc or checkpoint_dict()))


def engine32(doc: dict | None = None) -> ext.Solvane32:
    return ext.Solvane32.from_checkpoint(checkpoint(doc))


def engine64(doc: dict | None = None) -> ext.Solvane64:
    return ext.Solvane64.from_checkpoint(checkpoint(doc or float64_dict()))


def center(i: int, dtype: Any = np.float32) -> np.ndarray:
    return np.array(CENTERS[i], dtype=dtype)


def msgpack_bytes(doc: dict) -> bytes:
    """The MessagePack form of a checkpoint document, centers as one raw block.

    The MessagePack reader does not validate, so this builds checkpoints that
    the JSON reader would refuse.
    """
    doc = dict(doc)
    if "cluster_centers" in doc:
        element = "<f8" if doc.get("embedding", {}).get("dtype") == "float64" else "<f4"
        rows = np.asarray(doc["cluster_centers"], dtype=element)
        doc["cluster_centers"] = {
            "rows": rows.shape[0],
            "cols": rows.shape[1],
            "data": rows.tobytes(),
        }
    return _pack(doc)


def _pack(value: Any) -> bytes:
    if value is None:
        return b"\xc0"
    if isinstance(value, bool):
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, int):
        return b"\xd2" + struct.pack(">i", value)
    if isinstance(value, float):
        return b"\xcb" + struct.pack(">d", value)
    if isinstance(value, str):
        raw = value.encode()
        return struct.pack(">BI", 0xDB, len(raw)) + raw
    if isinstance(value, bytes):
        return struct.pack(">BI", 0xC6, len(value)) + value
    if isinstance(value, list):
        return struct.pack(">BI", 0xDD, len(value)) + b"".join(_pack(v) for v in value)
    if isinstance(value, dict):
        return struct.pack(">BI", 0xDF, len(value)) + b"".join(
            _pack(k) + _pack(v) for k, v in value.items()
        )
    raise TypeError(f"cannot pack {type(value).__name__}")
