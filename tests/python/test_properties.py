"""Properties that hold for every valid checkpoint, embedding, bias and filter,
checked on random examples with Hypothesis."""

import json
import struct
from typing import Any

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st

import solvane_core_ext as ext

# Few examples each: the suite stays quick, and a failure is shrunk to a
# small checkpoint before it is reported.
PROPERTY = settings(max_examples=50, deadline=None)

INT32 = st.integers(-(2**31), 2**31 - 1)
# Any text that UTF-8 can carry (lone surrogates cannot cross into C++).
TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=8)
FLOAT32 = st.floats(width=32, allow_nan=False, allow_infinity=False)
DTYPE = {"float32": np.float32, "float64": np.float64}


def float32s(
    min_value: float | None = None, max_value: float | None = None
) -> st.SearchStrategy[float]:
    return st.floats(min_value, max_value, allow_nan=False, allow_infinity=False, width=32)


@st.composite
def checkpoint_docs(draw: st.DrawFn, magnitude: float | None = None) -> dict[str, Any]:
    """A valid checkpoint document of either dtype. Every number is one that
    its field holds exactly (float32 values in float32 fields), so a reader
    must give back the same bits. `magnitude` bounds the centers."""
    dtype = draw(st.sampled_from(sorted(DTYPE)))
    n_clusters = draw(st.integers(1, 4))
    dim = draw(st.integers(1, 6))
    low = None if magnitude is None else -magnitude
    width = 32 if dtype == "float32" else 64
    element = st.floats(low, magnitude, allow_nan=False, allow_infinity=False, width=width)
    row = st.lists(element, min_size=dim, max_size=dim)
    model = st.fixed_dictionaries(
        {
            # Repeated and empty ids are allowed.
            "model_id": st.sampled_from(["a/b", "c", ""]) | TEXT,
            "cost_per_1m_input_tokens": float32s(min_value=0.0),
            "cost_per_1m_output_tokens": float32s(min_value=0.0),
            "error_rates": st.lists(
                float32s(min_value=0.0, max_value=1.0), min_size=n_clusters, max_size=n_clusters
            ),
        }
    )
    doc: dict[str, Any] = {
        "version": draw(TEXT),
        "embedding": {
            "model": draw(TEXT),
            "dtype": dtype,
            "trust_remote_code": draw(st.booleans()),
        },
        "clustering": {
            "n_clusters": n_clusters,
            "random_state": draw(INT32),
            "max_iter": draw(INT32),
            "n_init": draw(INT32),
            "algorithm": draw(TEXT),
            "normalization": draw(TEXT),
        },
        "routing": {"cost_bias_min": draw(FLOAT32), "cost_bias_max": draw(FLOAT32)},
        "models": draw(st.lists(model, min_size=1, max_size=4)),
        "cluster_centers": draw(st.lists(row, min_size=n_clusters, max_size=n_clusters)),
    }
    metrics = draw(
        st.fixed_dictionaries(
            {},
            optional={
                "n_samples": INT32,
                "cluster_sizes": st.lists(INT32, max_size=4),
                "silhouette_score": FLOAT32,
                "inertia": FLOAT32,
            },
        )
    )
    # With none of them, "metrics" may still be there, empty.
    if metrics or draw(st.booleans()):
        doc["metrics"] = metrics
    return doc


def read_json(doc: dict[str, Any]) -> ext.SolvaneCheckpoint:
    return ext.SolvaneCheckpoint.from_json_string(json.dumps(doc))


def bits(value: float) -> bytes:
    """The exact bits of a number, so that -0.0 and 0.0 differ."""
    return struct.pack("<d", value)


def optional_bits(value: float | None) -> bytes | None:
    return None if value is None else bits(value)


def assert_holds(checkpoint: ext.SolvaneCheckpoint, doc: dict[str, Any]) -> None:
    """Every field of the checkpoint is the document's, number for number."""
    assert checkpoint.version == doc["version"]
    embedding = checkpoint.embedding
    assert (embedding.model, embedding.dtype, embedding.trust_remote_code) == tuple(
        doc["embedding"].values()
    )
    for key, value in doc["clustering"].items():
        assert getattr(checkpoint.clustering, key) == value, key
    for key, value in doc["routing"].items():
        assert bits(getattr(checkpoint.routing, key)) == bits(value), key
    assert len(checkpoint.models) == len(doc["models"])
    for model, expected in zip(checkpoint.models, doc["models"]):
        assert model.model_id == expected["model_id"]
        assert bits(model.cost_per_1m_input_tokens) == bits(expected["cost_per_1m_input_tokens"])
        assert bits(model.cost_per_1m_output_tokens) == bits(expected["cost_per_1m_output_tokens"])
        assert [bits(x) for x in model.error_rates] == [bits(x) for x in expected["error_rates"]]
    metrics = doc.get("metrics", {})
    assert checkpoint.metrics.n_samples == metrics.get("n_samples")
    assert checkpoint.metrics.cluster_sizes == metrics.get("cluster_sizes")
    for key in ("silhouette_score", "inertia"):
        assert optional_bits(getattr(checkpoint.metrics, key)) == optional_bits(metrics.get(key))
    centers = np.array(doc["cluster_centers"], dtype=DTYPE[doc["embedding"]["dtype"]])
    assert checkpoint.cluster_centers.dtype == centers.dtype
    assert checkpoint.cluster_centers.tobytes() == centers.tobytes()


@PROPERTY
@given(checkpoint_docs())
def test_checkpoints_round_trip_through_both_formats_bit_for_bit(doc: dict[str, Any]) -> None:
    checkpoint = read_json(doc)
    assert_holds(checkpoint, doc)
    assert_holds(ext.SolvaneCheckpoint.from_json_string(checkpoint.to_json_string()), doc)
    assert_holds(ext.SolvaneCheckpoint.from_msgpack_bytes(checkpoint.to_msgpack_bytes()), doc)


def engine_for(checkpoint: ext.SolvaneCheckpoint) -> Any:
    engine = ext.Solvane32 if checkpoint.dtype == "float32" else ext.Solvane64
    return engine.from_checkpoint(checkpoint)


def answer(result: Any) -> tuple:
    return (
        result.selected_model,
        list(result.alternatives),
        result.cluster_id,
        bits(result.cluster_distance),
    )


def outcome(route: Any) -> tuple:
    """What a call gave: its answer, or the type and text of what it raised."""
    try:
        return ("answer", route())
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(error), str(error))


@st.composite
def requests(draw: st.DrawFn, finite: bool) -> tuple:
    """A checkpoint document, embeddings of its dimension, a bias and a filter
    of known and unknown ids. With `finite`, centers and embeddings are
    bounded so that no squared distance overflows, and the bias is finite."""
    magnitude = 2.0**50 if finite else None
    doc = draw(checkpoint_docs(magnitude))
    dtype = doc["embedding"]["dtype"]
    value = st.floats(
        -magnitude if magnitude else None,
        magnitude,
        allow_nan=not finite,
        allow_infinity=not finite,
        width=32 if dtype == "float32" else 64,
    )
    dim = len(doc["cluster_centers"][0])
    rows = draw(st.lists(st.lists(value, min_size=dim, max_size=dim), min_size=1, max_size=4))
    ids = [model["model_id"] for model in doc["models"]]
    models = draw(st.lists(st.sampled_from(ids) | TEXT, max_size=5))
    # A NaN or infinite bias is refused; only `finite` requests promise an answer.
    cost_bias = draw(st.floats(width=32, allow_nan=not finite, allow_infinity=not finite))
    return doc, np.array(rows, dtype=DTYPE[dtype]), cost_bias, models


@PROPERTY
@given(requests(finite=False))
def test_route_batch_answers_as_routing_each_row(request: tuple) -> None:
    doc, rows, cost_bias, models = request
    engine = engine_for(read_json(doc))
    # Past 64 rows, which the engine assigns a chunk at a time.
    rows = np.tile(rows, (33, 1))
    singles = [
        outcome(lambda row=row: answer(engine.route(row, cost_bias, models))) for row in rows
    ]
    batch = outcome(lambda: [answer(r) for r in engine.route_batch(rows, cost_bias, models)])
    failures = [single for single in singles if single[0] == "raised"]
    # The first failing row ends the batch with its error.
    expected = failures[0] if failures else ("answer", [single[1] for single in singles])
    assert batch == expected


@PROPERTY
@given(requests(finite=False), st.randoms(use_true_random=False))
def test_ranking_does_not_depend_on_the_order_of_the_filter(request: tuple, random: Any) -> None:
    doc, rows, cost_bias, models = request
    engine = engine_for(read_json(doc))
    shuffled = models + models[:1]
    random.shuffle(shuffled)
    for row in rows:
        assert outcome(lambda: answer(engine.route(row, cost_bias, shuffled))) == outcome(
            lambda: answer(engine.route(row, cost_bias, models))
        )


@PROPERTY
@given(requests(finite=True))
def test_finite_embeddings_always_route_on_a_valid_checkpoint(request: tuple) -> None:
    doc, rows, cost_bias, models = request
    # The MessagePack reader does not validate; validate() makes the same promise.
    checkpoint = ext.SolvaneCheckpoint.from_msgpack_bytes(read_json(doc).to_msgpack_bytes())
    checkpoint.validate()
    engine = engine_for(checkpoint)
    ids = [model["model_id"] for model in doc["models"]]
    eligible = sorted(i for i in ids if not models or i in models)
    for row in rows:
        result = engine.route(row, cost_bias, models)
        assert 0 <= result.cluster_id < len(doc["cluster_centers"])
        assert result.cluster_distance >= 0
        ranked = list(result.alternatives) + ([result.selected_model] if eligible else [])
        assert sorted(ranked) == eligible
