"""The decision log's and the feedback's records: one JSON object per line.

A decision record (one per routed request, written by the gateway under ``logging.decisions``)::

    {"decision_id": "5f0c...", "time": 1767471000.25, "checkpoint_sha256": "ab12...",
     "cluster_id": 17, "model": "openai/gpt-4", "cost_bias": 0.12, "propensity": 0.95,
     "explored": false}

plus ``"embedding": [floats]`` only with ``logging.embeddings: true`` and ``"prompt": "..."``
only with ``logging.prompts: true``. ``time`` is seconds since the Unix epoch (UTC);
``checkpoint_sha256`` the hex SHA-256 of the checkpoint file's bytes that made the decision;
``model`` the model that answered; ``propensity`` the probability the routing policy had of
choosing that model (1 without exploration).

A feedback record (``POST /v1/feedback``, or a file a team writes from its own evaluations)::

    {"decision_id": "5f0c...", "score": 0.8, "time": 1767471060.0}

``score`` in [0, 1] (1 = right or best); ``"good": true`` / ``false`` stands for 1 / 0. For a
decision with several feedback records, the one with the latest ``time`` wins (for equal or
missing times, the later one in the files as given).
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import stat
import time as clock
import uuid
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pyarrow as pa

DECISION_ID = "decision_id"
TIME = "time"
CHECKPOINT_SHA256 = "checkpoint_sha256"
CLUSTER_ID = "cluster_id"
MODEL = "model"
COST_BIAS = "cost_bias"
PROPENSITY = "propensity"
EXPLORED = "explored"
EMBEDDING = "embedding"
PROMPT = "prompt"
SCORE = "score"
GOOD = "good"

# The fields every decision record has, in the order they are written.
DECISION_FIELDS = (DECISION_ID, TIME, CHECKPOINT_SHA256, CLUSTER_ID, MODEL, COST_BIAS,
                   PROPENSITY, EXPLORED)


def new_decision_id() -> str:
    """A fresh decision id: 32 random hex digits, unique across workers and instances."""
    return uuid.uuid4().hex


def checkpoint_sha256(path: str | os.PathLike[str]) -> str:
    """The hex SHA-256 of a checkpoint file's bytes: what decisions name their checkpoint by.

    Opened without blocking and checked before reading, and read no further than its size: a
    FIFO would wait for a writer forever and ``/dev/zero`` never ends, and either would hold a
    gateway's reloads too. Raises ValueError for anything but a regular file.
    """
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    status = os.fstat(descriptor)
    if not stat.S_ISREG(status.st_mode):
        os.close(descriptor)
        raise ValueError(f"checkpoint {os.fspath(path)} is not a regular file")
    with open(descriptor, "rb") as handle:
        digest = hashlib.sha256()
        left = status.st_size
        while left > 0 and (block := handle.read(min(left, 1 << 20))):
            digest.update(block)
            left -= len(block)
    return digest.hexdigest()


def decision_record(
    *, decision_id: str, checkpoint_sha256: str, cluster_id: int, model: str,
    cost_bias: float, propensity: float = 1.0, explored: bool = False,
    time: float | None = None, embedding: Sequence[float] | None = None,
    prompt: str | None = None,
) -> dict[str, Any]:
    """One decision log record; ``embedding`` and ``prompt`` only when given (the gateway
    gives them only when its config says to log them).

    Raises ValueError for a propensity outside (0, 1] or a negative cluster id.
    """
    if not (0.0 < propensity <= 1.0):
        raise ValueError(f"propensity must lie in (0, 1], got {propensity}")
    if cluster_id < 0:
        raise ValueError(f"cluster_id must be >= 0, got {cluster_id}")
    record: dict[str, Any] = {
        DECISION_ID: str(decision_id),
        TIME: float(clock.time() if time is None else time),
        CHECKPOINT_SHA256: str(checkpoint_sha256),
        CLUSTER_ID: int(cluster_id),
        MODEL: str(model),
        COST_BIAS: float(cost_bias),
        PROPENSITY: float(propensity),
        EXPLORED: bool(explored),
    }
    if embedding is not None:
        record[EMBEDDING] = [float(v) for v in embedding]
    if prompt is not None:
        record[PROMPT] = str(prompt)
    return record


def feedback_record(
    decision_id: str, *, score: float | None = None, good: bool | None = None,
    time: float | None = None,
) -> dict[str, Any]:
    """One feedback record with its score (``good`` true / false stands for 1 / 0).

    Raises ValueError unless exactly one of ``score`` and ``good`` is given, the score is a
    number in [0, 1] and the id is a non-empty string.
    """
    if not isinstance(decision_id, str) or not decision_id:
        raise ValueError("decision_id must be a non-empty string")
    if (score is None) == (good is None):
        raise ValueError('give one of "score" (0 to 1) and "good" (true or false)')
    if good is not None:
        if not isinstance(good, bool):
            raise ValueError(f'"good" must be true or false, got {good!r}')
        score = 1.0 if good else 0.0
    if (isinstance(score, bool) or not isinstance(score, (int, float))
            or not math.isfinite(score) or not 0.0 <= score <= 1.0):
        raise ValueError(f'"score" must be a number from 0 to 1, got {score!r}')
    return {DECISION_ID: decision_id, SCORE: float(score),
            TIME: float(clock.time() if time is None else time)}


def json_line(record: dict[str, Any]) -> bytes:
    """A record as one compact JSON line (UTF-8, newline-terminated): written with a single
    write to a file opened for appending, lines of several writers never interleave."""
    return (json.dumps(record, separators=(",", ":"), allow_nan=False) + "\n").encode("utf-8")


def decision_schema(*, with_embedding: bool = False) -> pa.Schema:
    """The Arrow schema decision logs are read with (``prompt`` is never read)."""
    import pyarrow as pa

    fields = [
        pa.field(DECISION_ID, pa.string()),
        pa.field(TIME, pa.float64()),
        pa.field(CHECKPOINT_SHA256, pa.string()),
        pa.field(CLUSTER_ID, pa.int64()),
        pa.field(MODEL, pa.string()),
        pa.field(COST_BIAS, pa.float64()),
        pa.field(PROPENSITY, pa.float64()),
        pa.field(EXPLORED, pa.bool_()),
    ]
    if with_embedding:
        fields.append(pa.field(EMBEDDING, pa.list_(pa.float32())))
    return pa.schema(fields)


def feedback_schema() -> pa.Schema:
    """The Arrow schema feedback files are read with (``score`` or ``good`` per record)."""
    import pyarrow as pa

    return pa.schema([
        pa.field(DECISION_ID, pa.string()),
        pa.field(SCORE, pa.float64()),
        pa.field(GOOD, pa.bool_()),
        pa.field(TIME, pa.float64()),
    ])
