"""What the properties, methods and results hand to Python."""

import numpy as np
import pytest
from conftest import (
    DIM,
    MODEL_IDS,
    center,
    checkpoint,
    checkpoint_dict,
    engine32,
    engine64,
    float64_dict,
)

import solvane_core_ext as ext

METRICS = {
    "n_samples": 1200,
    "cluster_sizes": [400, 500, 300],
    "silhouette_score": 0.25,
    "inertia": 7.5,
}


def test_absent_metrics_are_none_but_checkpoint_silhouette_is_minus_one():
    ck = checkpoint()
    metrics = ck.metrics
    assert isinstance(metrics, ext.TrainingMetrics)
    assert [getattr(metrics, name) for name in METRICS] == [None] * 4
    assert ck.silhouette_score == -1.0


def test_present_metrics():
    ck = checkpoint(checkpoint_dict(metrics=METRICS))
    metrics = ck.metrics
    got = {name: getattr(metrics, name) for name in METRICS}
    assert got == METRICS
    assert type(metrics.n_samples) is int and type(metrics.inertia) is float
    assert ck.silhouette_score == 0.25


def test_checkpoint_fields_and_computed_values():
    doc = checkpoint_dict(version="2.1")
    doc["embedding"]["trust_remote_code"] = True
    ck = checkpoint(doc)
    assert (ck.version, ck.n_clusters, ck.feature_dim, ck.dtype) == ("2.1", 3, DIM, "float32")
    assert (ck.embedding_model, ck.random_state, ck.allow_trust_remote_code) == (
        "example/embedder",
        7,
        True,
    )
    embedding, clustering, routing = ck.embedding, ck.clustering, ck.routing
    assert (embedding.model, embedding.dtype, embedding.trust_remote_code) == (
        "example/embedder",
        "float32",
        True,
    )
    assert [
        clustering.n_clusters,
        clustering.random_state,
        clustering.max_iter,
        clustering.n_init,
        clustering.algorithm,
        clustering.normalization,
    ] == [3, 7, 100, 4, "lloyd", "l2"]
    assert (routing.cost_bias_min, routing.cost_bias_max) == (0.0, 1.0)
    assert [type(m) for m in ck.models] == [ext.ModelFeatures] * 3
    model = ck.models[0]
    assert (model.model_id, model.error_rates) == (MODEL_IDS[0], [0.125, 0.25, 0.5])
    assert (model.cost_per_1m_input_tokens, model.cost_per_1m_output_tokens) == (10.0, 30.0)
    assert model.cost_per_1m_tokens() == 20.0


@pytest.mark.parametrize(
    "model_id, provider, model_name",
    [
        ("openai/gpt-4", "openai", "gpt-4"),
        ("local-model", "", "local-model"),
        ("meta/llama/70b", "meta", "llama/70b"),
    ],
    ids=["one-slash", "no-slash", "two-slashes"],
)
def test_model_id_split(model_id, provider, model_name):
    doc = checkpoint_dict()
    doc["models"][0]["model_id"] = model_id
    model = checkpoint(doc).models[0]
    assert (model.provider(), model.model_name()) == (provider, model_name)


def test_model_helpers_are_methods():
    model = checkpoint().models[0]
    assert callable(model.provider) and not isinstance(model.provider, str)
    assert model.provider.__self__ is model


@pytest.mark.parametrize("doc", [None, float64_dict()], ids=["float32", "float64"])
def test_serialised_forms_read_back(tmp_path, doc):
    ck = checkpoint(doc)
    text = ck.to_json_string()
    packed = ck.to_msgpack_bytes()
    assert type(text) is str and type(packed) is bytes
    copies = [
        ext.SolvaneCheckpoint.from_json_string(text),
        ext.SolvaneCheckpoint.from_msgpack_bytes(packed),
    ]
    for name in ("ckpt.json", "ckpt.msgpack", "ckpt.bin"):
        path = str(tmp_path / name)
        (ck.to_json_file if name.endswith(".json") else ck.to_msgpack_file)(path)
        copies.append(ext.load_checkpoint(path))
    for copy in copies:
        assert copy.to_json_string() == text
        assert copy.cluster_centers.dtype == ck.cluster_centers.dtype


@pytest.mark.parametrize(
    "make, dtype",
    [(engine32, "float32"), (engine64, "float64")],
    ids=["Solvane32", "Solvane64"],
)
def test_engine_properties(make, dtype):
    engine = make()
    assert (engine.n_clusters, engine.embedding_dim, engine.dtype) == (3, DIM, dtype)
    assert engine.get_supported_models() == MODEL_IDS


@pytest.mark.parametrize(
    "make, dtype", [(engine32, np.float32), (engine64, np.float64)], ids=["32", "64"]
)
def test_route_defaults_are_half_bias_and_all_models(make, dtype):
    engine = make()
    embedding = np.array([0.5, 0.25, 0.125, 0.0], dtype=dtype)
    default = engine.route(embedding)
    explicit = engine.route(embedding, 0.5, [])
    assert (default.selected_model, default.alternatives, default.cluster_id) == (
        explicit.selected_model,
        explicit.alternatives,
        explicit.cluster_id,
    )
    assert len(default.alternatives) == 2


def test_higher_cost_bias_favours_cheaper_models():
    engine = engine32()
    by_quality = engine.route(center(0), cost_bias=0.0)
    by_price = engine.route(center(0), cost_bias=1.0)
    assert [by_quality.selected_model, *by_quality.alternatives] == MODEL_IDS
    assert [by_price.selected_model, *by_price.alternatives] == [
        MODEL_IDS[1],
        MODEL_IDS[2],
        MODEL_IDS[0],
    ]


@pytest.mark.parametrize(
    "make, dtype", [(engine32, np.float32), (engine64, np.float64)], ids=["32", "64"]
)
def test_route_batch_equals_routes_of_each_row(make, dtype):
    engine = make()
    rows = np.random.default_rng(3).normal(size=(5, DIM)).astype(dtype)
    batch = engine.route_batch(rows, cost_bias=0.75, models=MODEL_IDS[1:])
    singles = [engine.route(row, cost_bias=0.75, models=MODEL_IDS[1:]) for row in rows]
    assert [repr(r) for r in batch] == [repr(r) for r in singles]
    assert [(r.alternatives, r.cluster_distance) for r in batch] == [
        (r.alternatives, r.cluster_distance) for r in singles
    ]


@pytest.mark.parametrize("cols", [0, DIM, DIM + 3])
def test_route_batch_of_no_rows_is_an_empty_list(cols):
    assert engine32().route_batch(np.zeros((0, cols), dtype=np.float32)) == []


def test_distance_keeps_the_engine_precision():
    embedding = np.array([0.1, 0.2, 0.3, 0.4])
    d32 = engine32().route(embedding.astype(np.float32)).cluster_distance
    d64 = engine64().route(embedding).cluster_distance
    assert type(d32) is float and type(d64) is float
    assert float(np.float32(d32)) == d32  # a float32 value, widened
    assert float(np.float32(d64)) != d64
    assert d32 == pytest.approx(d64, rel=1e-6)


@pytest.mark.parametrize(
    "make, embedding, models, text",
    [
        pytest.param(
            engine32, center(0), [], "<RouteResult32 model='anthropic/claude-haiku' cluster=0>",
            id="32",
        ),
        pytest.param(
            engine64,
            center(2, np.float64),
            [],
            "<RouteResult64 model='local-model' cluster=2>",
            id="64",
        ),
        pytest.param(
            engine32, center(1), ["no/such-model"], "<RouteResult32 model='' cluster=1>",
            id="no-model",
        ),
    ],
)
def test_repr(make, embedding, models, text):
    assert repr(make().route(embedding, models=models)) == text


def test_repr_shows_model_id_unescaped():
    doc = checkpoint_dict()
    for model in doc["models"]:
        model["model_id"] = "it's/\"odd\"\\"
    expected = "<RouteResult32 model='it's/\"odd\"\\' cluster=0>"
    assert repr(engine32(doc).route(center(0))) == expected

