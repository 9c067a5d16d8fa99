"""route_batch_arrays: route_batch's answers as columns of model positions."""

import numpy as np
import pytest
from conftest import (
    MODEL_IDS,
    center,
    checkpoint_dict,
    engine32,
    engine64,
    float64_dict,
    msgpack_bytes,
)

import solvane_core_ext as ext

ENGINES = {"float32": (engine32, np.float32), "float64": (engine64, np.float64)}


def many_models_doc(make_doc, n_models=7, n_clusters=3, seed=0):
    """More models than the test's few, with rates and prices that reorder them per cluster."""
    rng = np.random.default_rng(seed)
    doc = make_doc()
    doc["models"] = [
        {
            "model_id": f"p{i % 3}/m{i}",
            "cost_per_1m_input_tokens": float(rng.uniform(0, 10)),
            "cost_per_1m_output_tokens": float(rng.uniform(0, 30)),
            "error_rates": rng.uniform(0, 1, n_clusters).round(3).tolist(),
        }
        for i in range(n_models)
    ]
    return doc


def as_rows(engine, arrays):
    """The columns turned back into (selected, alternatives, cluster, distance bits) per row."""
    ids = engine.get_supported_models()
    name = lambda i: ids[i] if i >= 0 else None  # noqa: E731
    return [
        (name(m), [name(a) for a in alts], c, d.tobytes())
        for m, alts, c, d in zip(
            arrays["model_index"], arrays["alternatives"], arrays["cluster_id"],
            arrays["cluster_distance"],
        )
    ]


def expected_rows(engine, results, width, dtype):
    out = []
    for r in results:
        alternatives = list(r.alternatives[:width]) + [None] * max(0, width - len(r.alternatives))
        out.append((r.selected_model or None, alternatives, r.cluster_id,
                    dtype(r.cluster_distance).tobytes()))
    return out


@pytest.mark.parametrize("precision", ENGINES)
@pytest.mark.parametrize("width", [0, 1, 3, 6, 9])
@pytest.mark.parametrize(
    "bias, models",
    [(0.5, []), (0.0, []), (1.7, []), (0.3, ["p1/m1", "p2/m5", "p0/m3"]), (0.5, ["p0/m0"]),
     (0.5, ["nobody"])],
    ids=["default", "quality", "extrapolated", "filter", "one-model", "filter-admits-none"],
)
def test_columns_equal_route_batch_row_by_row(precision, width, bias, models):
    make, dtype = ENGINES[precision]
    engine = make(many_models_doc(checkpoint_dict if precision == "float32" else float64_dict))
    # 300 rows: several chunks of the batch, rows in every cluster, repeats of each.
    embeddings = np.random.default_rng(1).standard_normal((300, 4)).astype(dtype)
    arrays = engine.route_batch_arrays(embeddings, bias, models, width)
    assert set(arrays) == {"model_index", "cluster_id", "cluster_distance", "alternatives"}
    keys = ("model_index", "cluster_id", "cluster_distance", "alternatives")
    assert [arrays[k].dtype for k in keys] == [np.int32, np.int32, dtype, np.int32]
    # Seven models have at most six alternatives: a wider ask is capped there.
    capped = min(width, 6)
    assert arrays["alternatives"].shape == (300, capped)
    results = engine.route_batch(embeddings, bias, models)
    assert as_rows(engine, arrays) == expected_rows(engine, results, capped, dtype)


def test_defaults_are_half_bias_all_models_no_alternatives():
    engine = engine32()
    embeddings = np.stack([center(i) for i in (2, 0, 1)])
    arrays = engine.route_batch_arrays(embeddings)
    assert arrays["alternatives"].shape == (3, 0)
    selected = [engine.get_supported_models()[i] for i in arrays["model_index"]]
    assert selected == [r.selected_model for r in engine.route_batch(embeddings)]
    assert arrays["cluster_id"].tolist() == [2, 0, 1]


def test_models_repeat_by_position_not_by_id():
    """Identical ids stay distinct positions, as get_supported_models lists them."""
    doc = checkpoint_dict()
    doc["models"].append(dict(doc["models"][0], cost_per_1m_input_tokens=0.0,
                              cost_per_1m_output_tokens=0.0))
    engine = engine32(doc)
    arrays = engine.route_batch_arrays(np.stack([center(0)]), 1.0, [], 3)
    # At full cost weight the free copy of model 0 (position 3) beats its dear original.
    ranking = [arrays["model_index"][0], *arrays["alternatives"][0]]
    assert ranking.index(3) < ranking.index(0)


@pytest.mark.parametrize("cols", [4, 7, 0])
@pytest.mark.parametrize("precision", ENGINES)
def test_no_rows_give_empty_columns_without_checks(precision, cols):
    make, dtype = ENGINES[precision]
    arrays = make().route_batch_arrays(np.zeros((0, cols), dtype), alternatives=2)
    keys = ("model_index", "cluster_id", "cluster_distance")
    assert [arrays[k].shape for k in keys] == [(0,)] * 3
    assert arrays["alternatives"].shape == (0, 2)
    assert arrays["cluster_distance"].dtype == dtype


@pytest.mark.parametrize("n_models, asked, width",
                         [(1, 5, 0), (3, 2**31 - 1, 2), (7, 3, 3), (7, 2**31 - 1, 6)])
def test_alternatives_are_capped_at_the_model_count_minus_one(n_models, asked, width):
    """A server passes the count on from a request: a huge one allocates nothing extra."""
    engine = engine32(many_models_doc(checkpoint_dict, n_models=n_models))
    rows = np.stack([center(i) for i in (0, 1, 2)])
    arrays = engine.route_batch_arrays(rows, alternatives=asked)
    assert arrays["alternatives"].shape == (3, width)
    results = engine.route_batch(rows)
    assert as_rows(engine, arrays) == expected_rows(engine, results, width, np.float32)
    if width == n_models - 1:  # every ranked model fits: no padding, nothing cut
        assert (arrays["alternatives"] >= 0).all()


def test_a_table_beyond_the_address_space_is_an_overflow_error():
    """The engine refuses a table of rows x alternatives positions that size_t cannot count.

    Forty models give 39 alternatives a row, so 2**59 - 1 rows need more than 2**64 of
    them. The view claims C order over one real row (NumPy counts its 2**63 - 16 bytes
    without owning them), so nanobind passes it on in place; the engine must refuse the
    table before it allocates a column or reads a row.
    """
    engine = engine32(many_models_doc(checkpoint_dict, n_models=40))
    base = np.zeros((1, 4), np.float32)
    rows = np.lib.stride_tricks.as_strided(base, shape=(2**59 - 1, 4), strides=(16, 4))
    assert rows.flags.c_contiguous and rows.flags.writeable
    with pytest.raises(OverflowError) as excinfo:
        engine.route_batch_arrays(rows, alternatives=2**31 - 1)
    assert type(excinfo.value) is OverflowError
    assert str(excinfo.value) == "alternatives table size exceeds the address space"


def unvalidated_engine():
    """Model 0 has a rate for cluster 0 only: rows in clusters 1 and 2 fail to rank."""
    doc = checkpoint_dict()
    doc["models"][0]["error_rates"] = [0.125]
    return ext.Solvane32.from_checkpoint(
        ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(doc)))


NAN = [np.nan, 0, 0, 0]
OUT_OF_BOUNDS = "cluster_id 1 is out of bounds for model 'openai/gpt-4' which has 1 error rates"


@pytest.mark.parametrize(
    "rows, message",
    [
        ([CENTER0 := [1, 0, 0, 0], [0, 1, 0, 0], NAN], OUT_OF_BOUNDS),
        ([CENTER0, NAN, [0, 1, 0, 0]], "no valid cluster"),
        # The failing cluster's ranking is met first at row 65, in the second chunk.
        ([CENTER0] * 65 + [[0, 1, 0, 0]] + [NAN], OUT_OF_BOUNDS),
        ([CENTER0] * 65 + [NAN] + [[0, 1, 0, 0]], "no valid cluster"),
    ],
    ids=["ranking-first", "nan-first", "ranking-first-late", "nan-first-late"],
)
@pytest.mark.parametrize("method", ["route_batch", "route_batch_arrays"])
def test_first_failing_row_raises(method, rows, message):
    engine = unvalidated_engine()
    with pytest.raises((ValueError, RuntimeError)) as excinfo:
        getattr(engine, method)(np.array(rows, np.float32))
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e: e.route_batch_arrays(np.zeros((2, 3), np.float32)), ValueError,
         "dimension mismatch: 4 vs 3"),
        (lambda e: e.route_batch_arrays(np.zeros((2, 4), np.float32), alternatives=-1), ValueError,
         "alternatives must be non-negative, got -1"),
        (lambda e: e.route_batch_arrays(np.zeros((0, 4), np.float32), alternatives=-2), ValueError,
         "alternatives must be non-negative, got -2"),
    ],
    ids=["dimension", "negative-alternatives", "negative-alternatives-no-rows"],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call(engine32())
    assert str(excinfo.value) == message


def test_arrays_convert_like_route_batch():
    """Other dtypes and layouts are converted; a read-only array is refused as route_batch
    refuses it."""
    engine = engine32()
    embeddings = np.stack([center(i, np.float64) for i in (0, 1, 2)])
    converted = engine.route_batch_arrays(np.asfortranarray(embeddings))
    assert converted["cluster_id"].tolist() == [0, 1, 2]
    readonly = embeddings.astype(np.float32)
    readonly.flags.writeable = False
    with pytest.raises(TypeError):
        engine.route_batch(readonly)
    with pytest.raises(TypeError):
        engine.route_batch_arrays(readonly)


def test_arrays_own_their_memory():
    engine = engine32()
    arrays = engine.route_batch_arrays(np.stack([center(1)] * 3), alternatives=2)
    del engine
    for array in arrays.values():
        assert array.flags.writeable and array.flags.c_contiguous
    assert arrays["alternatives"].tolist() == [[2, 0]] * 3
    assert MODEL_IDS[arrays["model_index"][0]] == "anthropic/claude-haiku"


def test_threads_route_batches_concurrently_as_one_thread_does():
    """The call releases the interpreter lock: batches from several threads, one engine."""
    import concurrent.futures

    engine = engine32(many_models_doc(checkpoint_dict))
    batches = [np.random.default_rng(seed).standard_normal((2_000, 4)).astype(np.float32)
               for seed in range(8)]
    serial = [engine.route_batch_arrays(b, 0.4, [], 2) for b in batches]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda b: engine.route_batch_arrays(b, 0.4, [], 2), batches))
    for got, expected in zip(threaded, serial):
        for name in expected:
            np.testing.assert_array_equal(got[name], expected[name])
