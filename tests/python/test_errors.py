"""Exception types and texts a caller meets, one representative per kind."""

import json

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
    msgpack_bytes,
)

import solvane_core_ext as ext


def raises(exc_type, text, call):
    with pytest.raises(exc_type) as excinfo:
        call()
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == text


def short_error_rates() -> dict:
    """A checkpoint whose second model has no error rate for cluster 2."""
    doc = checkpoint_dict()
    doc["models"][1]["error_rates"] = [0.5, 0.5]
    return doc


OUT_OF_BOUNDS = (
    "cluster_id 2 is out of bounds for model 'anthropic/claude-haiku' which has 2 error rates"
)


def from_msgpack(doc: dict) -> ext.SolvaneCheckpoint:
    return ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(doc))


@pytest.mark.parametrize(
    "engine_cls, doc, text",
    [
        pytest.param(
            ext.Solvane32,
            float64_dict(),
            "Solvane<float> requires float32 checkpoint, but checkpoint dtype is float64",
            id="Solvane32-float64",
        ),
        pytest.param(
            ext.Solvane64,
            checkpoint_dict(),
            "Solvane<double> requires float64 checkpoint, but checkpoint dtype is float32",
            id="Solvane64-float32",
        ),
        pytest.param(
            ext.Solvane32,
            checkpoint_dict(embedding={"model": "m", "dtype": "Float32"}),
            "Solvane<float> requires float32 checkpoint, but checkpoint dtype is Float32",
            id="Solvane32-Float32",
        ),
    ],
)
def test_from_checkpoint_refusal_is_value_error(engine_cls, doc, text):
    # MessagePack is read without validation, so any dtype reaches the engine.
    ck = from_msgpack(doc)
    raises(ValueError, text, lambda: engine_cls.from_checkpoint(ck))


@pytest.mark.parametrize(
    "call, exc_type, text",
    [
        pytest.param(
            lambda: engine32().route(np.zeros(DIM - 1, dtype=np.float32)),
            ValueError,
            "dimension mismatch: 4 vs 3",
            id="route-dimension",
        ),
        pytest.param(
            lambda: engine64().route_batch(np.zeros((2, DIM + 1))),
            ValueError,
            "dimension mismatch: 4 vs 5",
            id="route_batch-dimension",
        ),
        pytest.param(
            lambda: engine32().route(np.full(DIM, np.nan, dtype=np.float32)),
            RuntimeError,
            "no valid cluster",
            id="route-no-cluster",
        ),
        pytest.param(
            lambda: ext.Solvane32.from_checkpoint(from_msgpack(short_error_rates())).route(
                center(2)
            ),
            ValueError,
            OUT_OF_BOUNDS,
            id="route-error-rates",
        ),
        pytest.param(
            # The first row routes, the second fails: the whole call fails.
            lambda: ext.Solvane32.from_checkpoint(from_msgpack(short_error_rates())).route_batch(
                np.stack([center(0), center(2), center(1)])
            ),
            ValueError,
            OUT_OF_BOUNDS,
            id="route_batch-error-rates",
        ),
    ],
)
def test_routing_errors(call, exc_type, text):
    raises(exc_type, text, call)


ROUTE_CALLS = {
    # Each embedding is NaN, which the engine would refuse as "no valid cluster":
    # the bias is checked first.
    "route": lambda engine, rows, bias: engine.route(rows[0], bias),
    "explain": lambda engine, rows, bias: engine.explain(rows[0], bias),
    "route_batch": lambda engine, rows, bias: engine.route_batch(rows, bias),
    "route_batch_arrays": lambda engine, rows, bias: engine.route_batch_arrays(rows, bias, [], -1),
    "route_batch-no-rows": lambda engine, rows, bias: engine.route_batch(rows[:0], bias),
    "route_batch_arrays-no-rows":
        lambda engine, rows, bias: engine.route_batch_arrays(rows[:0], bias),
}


@pytest.mark.parametrize("bias", [np.nan, -np.nan, -np.inf, np.inf, np.float32(np.inf)],
                         ids=["nan", "negative-nan", "-inf", "inf", "float32-inf"])
@pytest.mark.parametrize("call", ROUTE_CALLS.values(), ids=ROUTE_CALLS.keys())
@pytest.mark.parametrize("make, dtype", [(engine32, np.float32), (engine64, np.float64)],
                         ids=["float32", "float64"])
def test_non_finite_cost_bias_is_refused_first(make, dtype, call, bias):
    from solvane.checks import finite_cost_bias

    rows = np.full((2, DIM), np.nan, dtype=dtype)
    with pytest.raises(ValueError) as package_refusal:
        finite_cost_bias(bias)
    # The engine refuses with the package's own words, so either reads the same.
    raises(ValueError, str(package_refusal.value), lambda: call(make(), rows, bias))
    assert str(package_refusal.value) == f"cost_bias must be a finite number, got {float(bias)!r}"


@pytest.mark.parametrize(
    "cluster, bias, selected",
    [(1, -0.5, MODEL_IDS[0]), (1, 0.0, MODEL_IDS[1]), (0, 1.0, MODEL_IDS[1]),
     (0, 5.0, MODEL_IDS[2]), (1, 3.4e38, MODEL_IDS[2])],
)
def test_finite_cost_bias_outside_the_unit_range_extrapolates(cluster, bias, selected):
    """Below 0 a price counts in a model's favour, above 1 ever more against it."""
    engine = engine32()
    assert engine.route(center(cluster), bias).selected_model == selected
    assert engine.route_batch(center(cluster)[None], bias)[0].selected_model == selected
    assert engine.explain(center(cluster), bias).cost_weight == np.float32(bias)


def test_a_bias_beyond_float32_is_refused_as_the_infinity_it_becomes():
    """cost_bias is a 32-bit float: 1e39 arrives as inf, and the refusal says what arrived."""
    raises(ValueError, "cost_bias must be a finite number, got inf",
           lambda: engine32().route(center(0), 1e39))


@pytest.mark.parametrize("bias", [1e39, -1e39, 3.41e38])
def test_the_package_refuses_a_bias_the_engine_would_see_as_infinite(bias):
    from solvane.checks import finite_cost_bias

    with pytest.raises(ValueError) as refusal:
        finite_cost_bias(bias)
    assert str(refusal.value) == (f"cost_bias must be a finite number, got {bias!r}, which is "
                                  "infinite as the engine's 32-bit float")
    assert finite_cost_bias(3.4028234663852886e38) == 3.4028234663852886e38


def test_filter_skips_models_that_would_fail():
    engine = ext.Solvane32.from_checkpoint(from_msgpack(short_error_rates()))
    result = engine.route(center(2), models=[MODEL_IDS[0], MODEL_IDS[2]])
    assert (result.cluster_id, sorted([result.selected_model, *result.alternatives])) == (
        2,
        sorted([MODEL_IDS[0], MODEL_IDS[2]]),
    )


def without_models(doc: dict) -> dict:
    doc = dict(doc)
    del doc["models"]
    return doc


EMPTY_JSON = (
    "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an "
    "empty input; check that your input string or stream contains the expected JSON"
)


# (name, file name, content, exception, text); "{path}" stands for the file's path.
LOAD_CASES = [
    (
        "json-missing-file",
        "absent.json",
        None,
        RuntimeError,
        "Failed to open checkpoint file: {path}",
    ),
    (
        "msgpack-missing-file",
        "absent.msgpack",
        None,
        RuntimeError,
        "Failed to open msgpack file: {path}",
    ),
    (
        "json-invalid",
        "ckpt.json",
        json.dumps(checkpoint_dict(models=[])).encode(),
        ValueError,
        "models array cannot be empty",
    ),
    (
        "json-centers",
        "ckpt.json",
        json.dumps(checkpoint_dict(cluster_centers=[[1.0, 0.0]] * 2)).encode(),
        ValueError,
        "cluster_centers has 2 rows but n_clusters is 3",
    ),
    (
        "msgpack-centers",
        "ckpt.bin",
        msgpack_bytes(checkpoint_dict(cluster_centers=[[1.0, 0.0]] * 2)),
        ValueError,
        "cluster_centers rows (2) does not match n_clusters (3)",
    ),
    (
        "msgpack-missing-key",
        "ckpt.msgpack",
        msgpack_bytes(without_models(checkpoint_dict())),
        IndexError,
        "map::at",
    ),
    (
        "json-missing-key",
        "ckpt.json",
        json.dumps(without_models(checkpoint_dict())).encode(),
        RuntimeError,
        "[json.exception.out_of_range.403] key 'models' not found",
    ),
    ("json-empty", "ckpt.json", b"", RuntimeError, EMPTY_JSON),
    ("msgpack-empty", "ckpt.msgpack", b"", RuntimeError, "insufficient bytes"),
    (
        "json-under-msgpack-name",
        "ckpt.bin",
        json.dumps(checkpoint_dict()).encode(),
        RuntimeError,
        "std::bad_cast",
    ),
]


@pytest.mark.parametrize(
    "file_name, content, exc_type, text",
    [c[1:] for c in LOAD_CASES],
    ids=[c[0] for c in LOAD_CASES],
)
def test_load_checkpoint_errors(tmp_path, file_name, content, exc_type, text):
    path = tmp_path / file_name
    if content is not None:
        path.write_bytes(content)
    raises(exc_type, text.format(path=path), lambda: ext.load_checkpoint(str(path)))


@pytest.mark.parametrize(
    "call, exc_type, text",
    [
        pytest.param(
            lambda d: checkpoint().to_json_file(f"{d}/missing/ckpt.json"),
            RuntimeError,
            "Failed to open checkpoint file for writing: {d}/missing/ckpt.json",
            id="to_json_file",
        ),
        pytest.param(
            lambda d: checkpoint().to_msgpack_file(f"{d}/missing/ckpt.msgpack"),
            RuntimeError,
            "Failed to open msgpack file for writing: {d}/missing/ckpt.msgpack",
            id="to_msgpack_file",
        ),
        pytest.param(
            lambda d: ext.SolvaneCheckpoint.from_json_file(f"{d}/absent.json"),
            RuntimeError,
            "Failed to open checkpoint file: {d}/absent.json",
            id="from_json_file",
        ),
        pytest.param(
            lambda d: ext.SolvaneCheckpoint.from_msgpack_file(f"{d}/absent.msgpack"),
            RuntimeError,
            "Failed to open msgpack file: {d}/absent.msgpack",
            id="from_msgpack_file",
        ),
        pytest.param(
            lambda d: ext.SolvaneCheckpoint.from_json_string(""),
            RuntimeError,
            EMPTY_JSON,
            id="from_json_string-empty",
        ),
        pytest.param(
            lambda d: ext.SolvaneCheckpoint.from_json_string(
                json.dumps(checkpoint_dict(routing=None))
            ),
            RuntimeError,
            "[json.exception.type_error.306] cannot use value() with null",
            id="from_json_string-type",
        ),
        pytest.param(
            lambda d: ext.SolvaneCheckpoint.from_json_string(
                json.dumps(checkpoint_dict(cluster_centers=[]))
            ),
            ValueError,
            "cluster_centers must be a non-empty array",
            id="from_json_string-centers",
        ),
        pytest.param(
            lambda d: ext.SolvaneCheckpoint.from_msgpack_bytes(b"\xc1"),
            RuntimeError,
            "parse error",
            id="from_msgpack_bytes-malformed",
        ),
        pytest.param(
            lambda d: ext.SolvaneCheckpoint.from_msgpack_bytes(
                msgpack_bytes(without_models(checkpoint_dict()))
            ),
            IndexError,
            "map::at",
            id="from_msgpack_bytes-missing-key",
        ),
        pytest.param(
            lambda d: from_msgpack(short_error_rates()).validate(),
            ValueError,
            "Model 1 error_rates size (2) does not match n_clusters (3)",
            id="validate",
        ),
    ],
)
def test_checkpoint_errors(tmp_path, call, exc_type, text):
    raises(exc_type, text.format(d=tmp_path), lambda: call(tmp_path))


def test_validate_returns_none_on_a_valid_checkpoint():
    assert from_msgpack(checkpoint_dict()).validate() is None


def test_claims_beyond_the_input_are_refused_before_allocating():
    # An array header that claims 2^32 - 1 elements would make the unpacker
    # reserve room for all of them (about 100 GB) before running out of bytes.
    raises(
        RuntimeError,
        "array size overflow",
        lambda: ext.SolvaneCheckpoint.from_msgpack_bytes(b"\xdd\xff\xff\xff\xff"),
    )
