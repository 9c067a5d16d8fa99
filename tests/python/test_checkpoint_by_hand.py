"""Checkpoints written by hand from the format page alone, in both encodings, load in the engine.

Nothing here uses the package's or the engine's writers to produce the input: the JSON is
a plain dict dumped by the standard library, and the MessagePack bytes come from the small
packer in handpack.py, which follows the page's encoding table. The engine's writers appear only to
show that a hand-made file in the documented written form is byte for byte what they write.
"""

import json
import struct

import numpy as np
import pytest
from handpack import pack, pack_raw_floats

import solvane_core_ext as ext

# Two clusters in three dimensions, three models; every value is exact in float32.
CENTERS = [[1.0, 0.0, 0.5], [0.0, 1.0, -0.5]]
MODELS = [
    ("acme/large", 10.0, 30.0, [0.125, 0.25]),
    ("acme/small", 0.5, 1.5, [0.375, 0.5]),
    ("other/medium", 2.0, 6.0, [0.25, 0.125]),
]


def json_document(dtype=None, **top):
    """Only the required keys (plus dtype when given), in an order of our own."""
    embedding = {"model": "hand/embedder"}
    if dtype is not None:
        embedding["dtype"] = dtype
    document = {
        "cluster_centers": CENTERS,
        "models": [
            {
                "error_rates": rates,
                "model_id": model_id,
                "cost_per_1m_output_tokens": price_out,
                "cost_per_1m_input_tokens": price_in,
            }
            for model_id, price_in, price_out, rates in MODELS
        ],
        "routing": {},
        "clustering": {"n_clusters": len(CENTERS)},
        "embedding": embedding,
    }
    document.update(top)
    return document


def center_block(dtype: str) -> dict:
    # The raw block is little-endian, unlike the big-endian float 32 fields.
    element = "<f8" if dtype == "float64" else "<f4"
    return {"rows": 2, "cols": 3, "data": np.asarray(CENTERS, dtype=element).tobytes()}


def msgpack_written_form(dtype: str, metrics: dict) -> dict:
    """Every key, in the order the page gives for the written form."""
    return {
        "version": "2.0",
        "embedding": {"model": "hand/embedder", "dtype": dtype, "trust_remote_code": False},
        "clustering": {
            "n_clusters": 2,
            "random_state": 42,
            "max_iter": 300,
            "n_init": 10,
            "algorithm": "lloyd",
            "normalization": "l2",
        },
        "routing": {"cost_bias_min": float(0.0), "cost_bias_max": float(1.0)},
        "models": [
            {
                "model_id": model_id,
                "cost_per_1m_input_tokens": float(price_in),
                "cost_per_1m_output_tokens": float(price_out),
                "error_rates": [float(rate) for rate in rates],
            }
            for model_id, price_in, price_out, rates in MODELS
        ],
        "cluster_centers": center_block(dtype),
        "metrics": metrics,
    }


def routes(checkpoint):
    engine_class = ext.Solvane64 if checkpoint.dtype == "float64" else ext.Solvane32
    engine = engine_class.from_checkpoint(checkpoint)
    points = np.array([[0.9, 0.1, 0.4], [0.1, 0.8, -0.4]], dtype=checkpoint.dtype)
    return [
        (r.cluster_id, r.selected_model, tuple(r.alternatives))
        for bias in (0.0, 0.5)
        for r in engine.route_batch(points, cost_bias=bias)
    ]


@pytest.mark.parametrize("dtype", [None, "float32", "float64"])
def test_hand_written_json_loads_with_the_documented_defaults(tmp_path, dtype):
    path = tmp_path / "hand.json"
    path.write_text(json.dumps(json_document(dtype)))
    checkpoint = ext.load_checkpoint(str(path))
    checkpoint.validate()
    assert checkpoint.version == "2.0"
    assert checkpoint.dtype == (dtype or "float32")
    assert checkpoint.cluster_centers.dtype == np.dtype(dtype or "float32")
    assert checkpoint.allow_trust_remote_code is False
    clustering = checkpoint.clustering
    assert (clustering.random_state, clustering.max_iter, clustering.n_init) == (42, 300, 10)
    assert (clustering.algorithm, clustering.normalization) == ("lloyd", "l2")
    assert (checkpoint.routing.cost_bias_min, checkpoint.routing.cost_bias_max) == (0.0, 1.0)
    metrics = checkpoint.metrics
    assert (metrics.n_samples, metrics.cluster_sizes, metrics.silhouette_score) == (None,) * 3
    assert [m.model_id for m in checkpoint.models] == [m[0] for m in MODELS]
    assert routes(checkpoint)[0] == (0, "acme/large", ("other/medium", "acme/small"))


METRICS = [
    pytest.param({}, id="no metrics"),
    pytest.param(
        {
            "n_samples": 70000,
            "cluster_sizes": [300, 69700],
            "silhouette_score": float(-0.125),
            "inertia": float(12.5),
        },
        id="all metrics",
    ),
    pytest.param({"cluster_sizes": [-5, -200], "inertia": float(3.0)}, id="some metrics"),
]


@pytest.mark.parametrize("metrics", METRICS)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_hand_packed_msgpack_is_what_the_writer_writes(tmp_path, dtype, metrics):
    data = pack(msgpack_written_form(dtype, metrics))
    for name in ("hand.msgpack", "hand.bin"):
        (tmp_path / name).write_bytes(data)
        checkpoint = ext.load_checkpoint(str(tmp_path / name))
        checkpoint.validate()
        np.testing.assert_array_equal(checkpoint.cluster_centers, np.array(CENTERS, dtype))
        assert checkpoint.to_msgpack_bytes() == data
    present = {k: (list(v) if isinstance(v, list) else v) for k, v in metrics.items()}
    assert {k: getattr(checkpoint.metrics, k) for k in present} == present


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_msgpack_and_json_by_hand_route_alike(dtype):
    from_json = ext.SolvaneCheckpoint.from_json_string(json.dumps(json_document(dtype)))
    written = msgpack_written_form(dtype, {})
    # Readers find keys by name: reverse every map, leave out what has a default, and use
    # other encodings the page says a reader accepts (bin keys and strings, a float 64
    # price, whole prices as integers).
    written["models"] = [
        {
            "error_rates": m["error_rates"],
            "cost_per_1m_output_tokens": (
                int(price) if (price := m["cost_per_1m_output_tokens"]).is_integer() else price
            ),
            b"cost_per_1m_input_tokens": b"\xcb" + struct.pack(">d", m["cost_per_1m_input_tokens"]),
            "model_id": m["model_id"].encode(),
        }
        for m in written["models"]
    ]
    trimmed = {
        "cluster_centers": dict(reversed(written["cluster_centers"].items())),
        "models": written["models"],
        "routing": {},
        "clustering": {"n_clusters": 2},
        "embedding": {"dtype": dtype, "model": "hand/embedder"},
    }
    data = pack_raw_floats(trimmed)
    from_msgpack = ext.SolvaneCheckpoint.from_msgpack_bytes(data)
    from_msgpack.validate()
    assert from_msgpack.to_json_string() == from_json.to_json_string()
    assert routes(from_msgpack) == routes(from_json)


def test_large_counts_take_the_wider_headers():
    # 20 models (array 16), a 40-byte id (str 8) and 300 clusters (bin 16 data, uint 16 count).
    n_clusters = 300
    centers = np.arange(n_clusters * 2, dtype="<f4").reshape(n_clusters, 2)
    document = msgpack_written_form("float32", {})
    document["clustering"]["n_clusters"] = n_clusters
    document["cluster_centers"] = {"rows": n_clusters, "cols": 2, "data": centers.tobytes()}
    document["models"] = [
        {
            "model_id": f"provider/{'x' * 31}-{i:02d}",
            "cost_per_1m_input_tokens": float(i),
            "cost_per_1m_output_tokens": float(2 * i),
            "error_rates": [float(0.5)] * n_clusters,
        }
        for i in range(20)
    ]
    data = pack(document)
    checkpoint = ext.SolvaneCheckpoint.from_msgpack_bytes(data)
    checkpoint.validate()
    assert checkpoint.to_msgpack_bytes() == data
    np.testing.assert_array_equal(checkpoint.cluster_centers, centers)
