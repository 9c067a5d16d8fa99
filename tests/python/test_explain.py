"""explain(): the ranking route() decides by, with the values behind every score."""

import doctest
import gc
import pathlib
import re

import numpy as np
import pytest
from conftest import (
    CENTERS,
    DIM,
    MODEL_IDS,
    center,
    checkpoint_dict,
    float64_dict,
    msgpack_bytes,
)

import solvane_core_ext as ext

f32 = np.float32

BIASES = [0.0, 0.5, 1.0, -1.0, 2.5, 0.3]
FILTERS = [
    [],
    [MODEL_IDS[2], MODEL_IDS[0]],
    [MODEL_IDS[1], MODEL_IDS[1], "no/such-model"],
    ["no/such-model"],
]


def engines(doc: dict) -> list:
    """Both precisions built from the same content, read without validation."""
    doc64 = dict(doc, embedding=dict(doc["embedding"], dtype="float64"))
    return [
        (ext.Solvane32, ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(doc)), np.float32),
        (ext.Solvane64, ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(doc64)), np.float64),
    ]


def priced_dict() -> dict:
    """Prices and bounds whose float32 arithmetic rounds: a score recomputed in double differs."""
    doc = checkpoint_dict(routing={"cost_bias_min": 0.1, "cost_bias_max": 0.7})
    prices = [(0.15, 0.15), (8.391114, 8.391114), (63.33768, 63.33768)]
    for model, (cost_in, cost_out) in zip(doc["models"], prices):
        model["cost_per_1m_input_tokens"], model["cost_per_1m_output_tokens"] = cost_in, cost_out
    doc["models"][1]["error_rates"] = [0.3, 0.1, 0.7]
    return doc


def queries(dtype) -> list:
    return [center(i, dtype) for i in range(len(CENTERS))] + [np.full(DIM, 0.4, dtype=dtype)]


@pytest.mark.parametrize("doc", [checkpoint_dict(), priced_dict()], ids=["plain", "priced"])
def test_ranking_is_the_route_in_order(doc):
    for engine_cls, ck, dtype in engines(doc):
        engine = engine_cls.from_checkpoint(ck)
        for x in queries(dtype):
            for bias in BIASES:
                for models in FILTERS:
                    explained = engine.explain(x, bias, models)
                    routed = engine.route(x, bias, models)
                    ids = [entry.model_id for entry in explained.ranking]
                    expected = [routed.selected_model, *routed.alternatives] if ids else []
                    assert ids == expected, (engine_cls, bias, models)
                    assert (explained.cluster_id, explained.cluster_distance) == (
                        routed.cluster_id,
                        routed.cluster_distance,
                    )
                    assert bool(ids) == (models != ["no/such-model"])


def expected_entries(doc: dict, cluster: int, bias: float) -> tuple:
    """The scorer's values, computed here from the checkpoint in float32 step by step."""
    prices = [
        (f32(m["cost_per_1m_input_tokens"]) + f32(m["cost_per_1m_output_tokens"])) * f32(0.5)
        for m in doc["models"]
    ]
    low, high = min(prices), max(prices)
    spread = high - low
    bounds = doc["routing"]
    lo, hi = f32(bounds["cost_bias_min"]), f32(bounds["cost_bias_max"])
    weight = (hi - lo) * f32(bias) + lo
    entries = {}
    for model, price in zip(doc["models"], prices):
        normalized = (price - low) / spread if spread > 0 else f32(0)
        rate = f32(model["error_rates"][cluster])
        entries[model["model_id"]] = (normalized * weight + rate, rate, normalized, price)
    return weight, entries


@pytest.mark.parametrize("doc", [checkpoint_dict(), priced_dict()], ids=["plain", "priced"])
@pytest.mark.parametrize("bias", BIASES)
def test_entries_are_the_scorers_float32_values(doc, bias):
    for engine_cls, ck, dtype in engines(doc):
        engine = engine_cls.from_checkpoint(ck)
        for cluster in range(len(CENTERS)):
            explained = engine.explain(center(cluster, dtype), bias)
            weight, entries = expected_entries(doc, cluster, bias)
            assert explained.cost_weight == weight
            assert len(explained.ranking) == len(entries)
            for entry in explained.ranking:
                got = (entry.score, entry.error_rate, entry.normalized_cost,
                       entry.cost_per_1m_tokens)
                assert got == entries[entry.model_id], (entry.model_id, got)
            scores = [entry.score for entry in explained.ranking]
            assert scores == sorted(scores)


def test_nan_rates_rank_as_route_ranks_them():
    doc = checkpoint_dict()
    doc["models"][0]["error_rates"] = [float("nan")] * 3
    late = dict(doc["models"][2], model_id="nan/late", error_rates=[float("nan")] * 3)
    doc["models"].append(late)
    for engine_cls, ck, dtype in engines(doc):
        engine = engine_cls.from_checkpoint(ck)
        for bias in BIASES:
            for x in queries(dtype):
                explained = engine.explain(x, bias)
                routed = engine.route(x, bias)
                assert [e.model_id for e in explained.ranking] == [
                    routed.selected_model,
                    *routed.alternatives,
                ]
                nan_ids = {e.model_id for e in explained.ranking if np.isnan(e.score)}
                assert nan_ids == {MODEL_IDS[0], "nan/late"}


def short_rates_dict() -> dict:
    doc = checkpoint_dict()
    doc["models"][1]["error_rates"] = [0.5, 0.5]
    return doc


@pytest.mark.parametrize(
    "doc, embedding, kwargs",
    [
        pytest.param(checkpoint_dict(), np.zeros(DIM - 1), {}, id="dimension"),
        pytest.param(checkpoint_dict(), np.full(DIM, np.nan), {}, id="no-cluster"),
        pytest.param(short_rates_dict(), center(2), {}, id="error-rates"),
        # The dimension is checked before the cluster, the cluster before the rates.
        pytest.param(short_rates_dict(), np.full(DIM + 1, np.nan), {}, id="dimension-first"),
        pytest.param(short_rates_dict(), np.full(DIM, np.nan), {}, id="cluster-before-rates"),
        pytest.param(checkpoint_dict(), [0.0] * DIM, {}, id="list"),
        pytest.param(checkpoint_dict(), center(0), {"models": None}, id="models-none"),
        pytest.param(checkpoint_dict(), center(0), {"cost_bias": "0.5"}, id="bias-str"),
    ],
)
def test_fails_as_route_fails(doc, embedding, kwargs):
    for engine_cls, ck, dtype in engines(doc):
        engine = engine_cls.from_checkpoint(ck)
        x = np.asarray(embedding, dtype=dtype) if isinstance(embedding, np.ndarray) else embedding
        with pytest.raises(Exception) as routed:
            engine.route(x, **kwargs)
        with pytest.raises(Exception) as explained:
            engine.explain(x, **kwargs)
        assert type(explained.value) is type(routed.value)
        # A refused argument's TypeError names the method and its result type.
        assert str(explained.value) == str(routed.value).replace("route(", "explain(").replace(
            "RouteResult", "RouteExplanation"
        )


def test_values_read_back_and_outlive_the_explanation():
    engine = ext.Solvane64.from_checkpoint(
        ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(float64_dict()))
    )
    x = np.array([0.0, 0.75, 0.0, 0.0])
    explained = engine.explain(x, cost_bias=1.0)
    assert explained.cluster_distance == 0.25  # a float64 distance, widened from nothing
    assert repr(explained) == (
        "<RouteExplanation64 model='anthropic/claude-haiku' cluster=1 distance=0.25 "
        "cost_weight=1 ranked=3>"
    )
    entry = explained.ranking[0]
    del explained
    gc.collect()
    assert repr(entry) == (
        "<ModelScore model='anthropic/claude-haiku' score=0.1625 error_rate=0.125 "
        "normalized_cost=0.0375 cost_per_1m_tokens=0.75>"
    )
    with pytest.raises(AttributeError):
        entry.score = 0.0
    with pytest.raises(TypeError, match="no constructor defined"):
        ext.RouteExplanation32()
    empty = engine.explain(x, models=["no/such-model"])
    assert (empty.ranking, repr(empty)) == (
        [],
        "<RouteExplanation64 model='' cluster=1 distance=0.25 cost_weight=0.5 ranked=0>",
    )


def test_added_after_the_specified_interface():
    names = list(vars(ext))
    assert names.index("__version__") < names.index("ModelScore")
    assert names.index("ModelScore") < names.index("RouteExplanation32") < names.index(
        "RouteExplanation64"
    )
    for engine_cls in (ext.Solvane32, ext.Solvane64):
        members = list(vars(engine_cls))
        assert members.index("dtype") < members.index("explain")


def test_readme_explain_session_prints_what_it_shows(monkeypatch):
    root = pathlib.Path(__file__).parents[2]
    readme = (root / "README.md").read_text()
    # The section continues the README's first session, in its namespace.
    session = re.search(r"```pycon\n(.*?)```", readme, re.S)
    explain = re.search(r"## Why did it pick that model\?.*?```pycon\n(.*?)```", readme, re.S)
    assert session is not None and explain is not None
    monkeypatch.chdir(root)
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    first = parser.get_doctest(session.group(1), {}, "README session", None, 0)
    runner.run(first, clear_globs=False)
    section = parser.get_doctest(explain.group(1), first.globs, "README explain", None, 0)
    runner.run(section)
    assert runner.summarize(verbose=False).failed == 0
    assert len(section.examples) == 5
