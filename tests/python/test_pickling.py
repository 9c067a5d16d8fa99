"""Pickling and copying: checkpoints, engines and results travel to other processes intact."""

import concurrent.futures
import copy
import multiprocessing
import pickle

import numpy as np
import pytest
from conftest import (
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

PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)
COPIES = {
    **{f"pickle{p}": (lambda obj, p=p: pickle.loads(pickle.dumps(obj, protocol=p)))
       for p in PROTOCOLS},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}
METRICS = {"n_samples": 10, "cluster_sizes": [3, 3, 4], "silhouette_score": 0.5, "inertia": 1.25}


def rows(dtype, n=200, seed=3):
    """Random embeddings around the test centers, with distances that use every bit."""
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, 4)) * 0.7).astype(dtype)


def route_key(result):
    """Everything a route returns, the distance as its bits."""
    dtype = np.float32 if isinstance(result, ext.RouteResult32) else np.float64
    distance = np.asarray(result.cluster_distance, dtype=dtype)
    return (result.selected_model, list(result.alternatives), result.cluster_id, distance.tobytes())


ENGINES = {
    "float32": (engine32, np.float32, checkpoint_dict),
    "float64": (engine64, np.float64, float64_dict),
}


@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("make_doc", [checkpoint_dict, float64_dict], ids=["float32", "float64"])
def test_checkpoint_copy_keeps_every_field(make_doc, how):
    original = checkpoint(make_doc(metrics=METRICS, version="2.1"))
    clone = how(original)
    assert type(clone) is type(original) and clone is not original
    assert clone.to_json_string() == original.to_json_string()
    assert clone.to_msgpack_bytes() == original.to_msgpack_bytes()
    assert clone.cluster_centers.tobytes() == original.cluster_centers.tobytes()


def test_unvalidated_checkpoint_travels_as_it_is():
    """A checkpoint the JSON reader would refuse still round-trips unchanged, without validation."""
    doc = checkpoint_dict()
    doc["models"][0]["error_rates"] = [0.5]
    original = ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(doc))
    clone = pickle.loads(pickle.dumps(original))
    assert clone.models[0].error_rates == [0.5]
    with pytest.raises(ValueError):
        clone.validate()


@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("precision", ENGINES)
def test_engine_copy_routes_identically(precision, how):
    make, dtype, make_doc = ENGINES[precision]
    doc = make_doc()
    doc["routing"] = {"cost_bias_min": 0.25, "cost_bias_max": 0.75}
    original = make(doc)
    clone = how(original)
    assert type(clone) is type(original) and clone is not original
    assert (clone.n_clusters, clone.embedding_dim, clone.dtype) == (
        original.n_clusters, original.embedding_dim, original.dtype)
    assert clone.get_supported_models() == original.get_supported_models()
    embeddings = rows(dtype)
    for bias, models in [(0.0, []), (0.9, []), (0.5, ["local-model", "openai/gpt-4"])]:
        got = [route_key(r) for r in clone.route_batch(embeddings, bias, models)]
        assert got == [route_key(r) for r in original.route_batch(embeddings, bias, models)]


@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("precision", ENGINES)
def test_route_result_copy_keeps_every_field(precision, how):
    make, dtype, _ = ENGINES[precision]
    for result in make().route_batch(rows(dtype, n=20)):
        clone = how(result)
        assert type(clone) is type(result)
        assert route_key(clone) == route_key(result)


def explanation_key(explanation):
    """Every field of an explanation and of its ranking entries, numbers as their bits."""
    dtype = np.float32 if isinstance(explanation, ext.RouteExplanation32) else np.float64
    entries = [(e.model_id, *(np.float32(getattr(e, f)).tobytes() for f in (
        "score", "error_rate", "normalized_cost", "cost_per_1m_tokens")))
        for e in explanation.ranking]
    return (explanation.cluster_id, dtype(explanation.cluster_distance).tobytes(),
            np.float32(explanation.cost_weight).tobytes(), entries)


@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("precision", ENGINES)
def test_explanation_copy_keeps_every_field(precision, how):
    make, dtype, _ = ENGINES[precision]
    engine = make()
    for row in rows(dtype, n=10):
        for models in ([], ["local-model", "openai/gpt-4"], ["nobody"]):
            explanation = engine.explain(row, 0.7, models)
            clone = how(explanation)
            assert type(clone) is type(explanation)
            assert explanation_key(clone) == explanation_key(explanation)
            entry = explanation.ranking[0] if explanation.ranking else None
            if entry is not None:
                assert repr(how(entry)) == repr(entry)


# Results pickled by the release whose results owned a copy of every id, routed from
# [0.125, 0.75, 0.5, 0] at cost_bias 0.25 by engine32() (protocol 4) and engine64() (protocol 2).
EARLIER_RESULT_PICKLES = {
    "RouteResult32": (
        b"\x80\x04\x95t\x00\x00\x00\x00\x00\x00\x00\x8c\x10solvane_core_ext\x94\x8c\rRouteResult32"
        b"\x94\x93\x94)\x81\x94(K\x01\x8c\x16anthropic/claude-haiku\x94]\x94(\x8c\x0copenai/gpt-4\x94"
        b"\x8c\x0blocal-model\x94eK\x01G?\xe2T\x8e\xc0\x00\x00\x00t\x94b.",
        float.fromhex("0x1.2548ec0000000p-1"),
    ),
    "RouteResult64": (
        b"\x80\x02csolvane_core_ext\nRouteResult64\nq\x00)\x81q\x01(K\x01X\x16\x00\x00\x00anthropic/"
        b"claude-haikuq\x02]q\x03(X\x0c\x00\x00\x00openai/gpt-4q\x04X\x0b\x00\x00\x00local-modelq\x05eK"
        b"\x01G?\xe2T\x8e\xb9\x15\x1e\x85tq\x06b.",
        float.fromhex("0x1.2548eb9151e85p-1"),
    ),
}


@pytest.mark.parametrize("name", EARLIER_RESULT_PICKLES)
def test_results_pickled_by_the_earlier_release_load_and_pickle_alike(name):
    data, distance = EARLIER_RESULT_PICKLES[name]
    result = pickle.loads(data)
    assert type(result) is getattr(ext, name)
    expected = ("anthropic/claude-haiku", ["openai/gpt-4", "local-model"], 1, distance)
    assert (result.selected_model, result.alternatives, result.cluster_id,
            result.cluster_distance) == expected
    make = engine32 if name == "RouteResult32" else engine64
    dtype = np.float32 if make is engine32 else np.float64
    routed = make().route(np.array([0.125, 0.75, 0.5, 0.0], dtype), 0.25)
    assert route_key(routed) == route_key(result)
    # The state is still made of the same plain values.
    assert routed.__getstate__() == (1, *expected)


@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
def test_a_selected_model_with_an_empty_id_keeps_its_alternatives(how):
    """An unvalidated checkpoint may name a model ''; selected, it is still a ranking."""
    doc = checkpoint_dict()
    doc["models"][2]["model_id"] = ""
    engine = ext.Solvane32.from_checkpoint(
        ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(doc)))
    for result in (engine.route(center(2), 0.0), engine.route_batch(center(2)[None], 0.0)[0]):
        assert (result.selected_model, result.alternatives) == ("", [MODEL_IDS[0], MODEL_IDS[1]])
        assert route_key(how(result)) == route_key(result)


def test_engine_state_is_its_checkpoint():
    engine = engine32(checkpoint_dict(metrics=METRICS))
    version, packed = engine.__getstate__()
    assert version == 1
    assert packed == checkpoint(checkpoint_dict(metrics=METRICS)).to_msgpack_bytes()


def test_no_public_constructor_after_pickle_support():
    for cls in (ext.Solvane32, ext.Solvane64, ext.SolvaneCheckpoint, ext.RouteResult32):
        with pytest.raises(TypeError, match="no constructor defined!"):
            cls()


def route_in_worker(engine, embeddings):
    return [route_key(r) for r in engine.route_batch(embeddings, 0.3)]


@pytest.mark.parametrize("precision", ENGINES)
def test_engine_routes_in_a_worker_process_as_in_the_parent(precision):
    make, dtype, _ = ENGINES[precision]
    engine, embeddings = make(), rows(dtype, n=500)
    # A fresh interpreter: nothing is inherited, the engine arrives only by pickle.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        in_worker = pool.submit(route_in_worker, engine, embeddings).result()
    assert in_worker == route_in_worker(engine, embeddings)


def blank(cls):
    return cls.__new__(cls)


class Forged:
    """Pickles as `cls` rebuilt from `state`: how a tampered pickle reaches __setstate__."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        return blank, (self.cls,), self.state


def unpickle_forged(cls, state):
    return pickle.loads(pickle.dumps(Forged(cls, state)))


GOOD = checkpoint().to_msgpack_bytes()
BAD_STATES = [
    ("other version", (2, GOOD), ValueError,
     "pickle state has version 2, this module reads version 1"),
    ("huge version", (2**70, GOOD), ValueError, "pickle state has no version tag"),
    ("no tag", (), ValueError, "pickle state has no version tag"),
    ("tag not int", ("1", GOOD), ValueError, "pickle state has no version tag"),
    ("too many fields", (1, GOOD, GOOD), ValueError, "pickle state has 2 fields, expected 1"),
    ("not a tuple", [1, GOOD], TypeError, "pickle state is not a tuple"),
    ("payload not bytes", (1, bytearray(GOOD)), TypeError, "pickle state field 1 is not bytes"),
    ("number", 1, TypeError, "pickle state is not a tuple"),
]


@pytest.mark.parametrize(
    "state, error, message", [case[1:] for case in BAD_STATES], ids=[case[0] for case in BAD_STATES]
)
@pytest.mark.parametrize("cls", [ext.SolvaneCheckpoint, ext.Solvane32, ext.Solvane64])
def test_malformed_state_is_refused(cls, state, error, message):
    with pytest.raises(error) as excinfo:
        unpickle_forged(cls, state)
    assert str(excinfo.value) == f"{cls.__name__} {message}"


@pytest.mark.parametrize(
    "cls, state, error, message",
    [
        (ext.ModelScore, (1, "m", 0.5, 0.5, 0.5, 1.0), ValueError,
         "pickle state has 5 fields, expected 6"),
        (ext.ModelScore, (1, "m", "0.5", 0.5, 0.5, 1.0, 0.0), TypeError,
         "pickle state field 2 has the wrong type"),
        (ext.RouteExplanation32, (1, 0, 1.0, 0.5, [("m", 0.5)]), TypeError,
         "pickle state field 4 has the wrong type"),
        (ext.RouteExplanation64, (3, 0, 1.0, 0.5, []), ValueError,
         "pickle state has version 3, this module reads version 1"),
    ],
)
def test_malformed_explanation_state_is_refused(cls, state, error, message):
    with pytest.raises(error) as excinfo:
        unpickle_forged(cls, state)
    assert str(excinfo.value) == f"{cls.__name__} {message}"


@pytest.mark.parametrize("cls", [ext.RouteResult32, ext.RouteResult64])
@pytest.mark.parametrize(
    "state, error, message",
    [
        ((1, "m", ["a"], 0), ValueError, "pickle state has 3 fields, expected 4"),
        ((1, "m", ["a"], "0", 1.0), TypeError, "pickle state field 3 has the wrong type"),
        ((1, "m", ["a"], 2**40, 1.0), TypeError, "pickle state field 3 has the wrong type"),
        ((1, "m", [1], 0, 1.0), TypeError, "pickle state field 2 has the wrong type"),
        ((1, b"m", [], 0, 1.0), TypeError, "pickle state field 1 has the wrong type"),
        ((0, "m", [], 0, 1.0), ValueError,
         "pickle state has version 0, this module reads version 1"),
    ],
)
def test_malformed_result_state_is_refused(cls, state, error, message):
    with pytest.raises(error) as excinfo:
        unpickle_forged(cls, state)
    assert str(excinfo.value) == f"{cls.__name__} {message}"


@pytest.mark.parametrize("cls", [ext.SolvaneCheckpoint, ext.Solvane32])
def test_truncated_checkpoint_bytes_raise(cls):
    """Every cut of the payload is refused with an exception; none crashes or loads."""
    for length in range(len(GOOD)):
        with pytest.raises((RuntimeError, ValueError, IndexError)):
            unpickle_forged(cls, (1, GOOD[:length]))


@pytest.mark.parametrize(
    "cls, doc, message",
    [
        (ext.Solvane32, float64_dict(),
         "Solvane<float> requires float32 checkpoint, but checkpoint dtype is float64"),
        (ext.Solvane64, checkpoint_dict(),
         "Solvane<double> requires float64 checkpoint, but checkpoint dtype is float32"),
    ],
)
def test_engine_state_of_the_other_precision_is_refused(cls, doc, message):
    with pytest.raises(ValueError) as excinfo:
        unpickle_forged(cls, (1, checkpoint(doc).to_msgpack_bytes()))
    assert str(excinfo.value) == message


def test_setstate_on_a_live_object_is_refused():
    engine = engine32()
    with pytest.warns(RuntimeWarning, match="already-initialized"), pytest.raises(TypeError):
        engine.__setstate__((1, GOOD))
    assert engine.route(np.array([1, 0, 0, 0], np.float32)).cluster_id == 0


def test_pickle_without_state_gives_an_object_that_refuses_use():
    blank_engine = unpickle_forged(ext.Solvane32, None)
    with pytest.warns(RuntimeWarning, match="uninitialized"), pytest.raises(TypeError):
        blank_engine.route(np.zeros(4, np.float32))
