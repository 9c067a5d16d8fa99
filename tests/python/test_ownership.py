"""Who owns what: views, copies, and objects outliving their sources."""

import gc

import numpy as np
import pytest
from conftest import CENTERS, MODEL_IDS, center, checkpoint, checkpoint_dict, engine32, float64_dict

import solvane_core_ext as ext


def test_views_outlive_the_checkpoint_variable():
    ck = checkpoint()
    model, embedding, clustering = ck.models[1], ck.embedding, ck.clustering
    routing, metrics = ck.routing, ck.metrics
    del ck
    gc.collect()
    # Each view keeps the checkpoint alive, so its values are still there.
    assert (model.model_id, model.error_rates) == (MODEL_IDS[1], [0.375, 0.125, 0.625])
    assert model.provider() == "anthropic"
    assert (embedding.model, clustering.n_init) == ("example/embedder", 4)
    assert routing.cost_bias_max == 1.0
    assert metrics.n_samples is None


def test_engine_is_independent_of_its_checkpoint():
    ck = checkpoint()
    engine = ext.Solvane32.from_checkpoint(ck)
    # from_checkpoint copies: the checkpoint object is still complete.
    assert [m.model_id for m in ck.models] == MODEL_IDS
    assert ck.cluster_centers.tolist() == CENTERS
    del ck
    gc.collect()
    assert engine.route(center(2)).cluster_id == 2
    assert engine.get_supported_models() == MODEL_IDS


def test_results_outlive_their_engine():
    engine = engine32()
    single = engine.route(center(0), cost_bias=0.0)
    batch = engine.route_batch(np.stack([center(1), center(2)]))
    del engine
    gc.collect()
    assert (single.selected_model, single.cluster_id) == (MODEL_IDS[0], 0)
    assert [r.cluster_id for r in batch] == [1, 2]


def test_batch_results_outlive_the_engine_the_list_and_each_other():
    """The results of one batch share their ids: each keeps them alive on its own."""
    rows = np.random.default_rng(5).standard_normal((300, 4)).astype(np.float32)
    expected = [(r.selected_model, r.alternatives, r.cluster_id)
                for r in engine32().route_batch(rows, 0.3)]
    engine = engine32()
    batch = engine.route_batch(rows, 0.3)
    kept = {i: batch[i] for i in range(0, 300, 7)}
    del engine, batch
    gc.collect()
    # Ids built since then would reuse freed memory if a kept result still pointed at it.
    assert engine32().route_batch(rows[::-1], 1.0)
    for i, result in kept.items():
        assert (result.selected_model, result.alternatives, result.cluster_id) == expected[i]
    last = kept.popitem()[1]
    kept.clear()
    gc.collect()
    assert repr(last).startswith("<RouteResult32 model=")


def test_batch_results_are_read_and_dropped_on_many_threads():
    """Threads route, read and drop results of shared batches while others route in columns
    (which releases the interpreter lock); every answer stays the one-thread answer."""
    import concurrent.futures

    engine = engine32()
    batches = [np.random.default_rng(seed).standard_normal((500, 4)).astype(np.float32)
               for seed in range(6)]
    serial = [[(r.selected_model, r.alternatives, r.cluster_id) for r in engine.route_batch(b)]
              for b in batches]
    shared = [engine.route_batch(b) for b in batches]

    def read_and_drop(i):
        results = shared[i][:]  # this thread's references; the others hold the same objects
        answers = [(r.selected_model, r.alternatives, r.cluster_id) for r in results]
        del results
        fresh = [(r.selected_model, r.alternatives, r.cluster_id)
                 for r in engine.route_batch(batches[i])]
        columns = engine.route_batch_arrays(batches[i], alternatives=2)
        return answers, fresh, columns["cluster_id"].tolist()

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        outcomes = list(pool.map(read_and_drop, [i % 6 for i in range(48)]))
    shared.clear()
    for i, (answers, fresh, clusters) in enumerate(outcomes):
        assert answers == fresh == serial[i % 6]
        assert clusters == [answer[2] for answer in serial[i % 6]]


@pytest.mark.parametrize(
    "get",
    [
        pytest.param(lambda ck: ck.models, id="checkpoint.models"),
        pytest.param(lambda ck: ck.models[0].error_rates, id="model.error_rates"),
        pytest.param(lambda ck: ck.metrics.cluster_sizes, id="metrics.cluster_sizes"),
        pytest.param(
            lambda ck: ext.Solvane32.from_checkpoint(ck).get_supported_models(),
            id="engine.get_supported_models",
        ),
    ],
)
def test_lists_are_new_on_every_access(get):
    ck = checkpoint(checkpoint_dict(metrics={"cluster_sizes": [5, 6, 7]}))
    get(ck).clear()
    assert len(get(ck)) == 3


def test_alternatives_is_a_new_list_on_every_access():
    result = engine32().route(center(0), cost_bias=0.0)
    result.alternatives.clear()
    assert result.alternatives == MODEL_IDS[1:]


@pytest.mark.parametrize(
    "doc, dtype",
    [
        pytest.param(None, np.float32, id="float32"),
        pytest.param(float64_dict(), np.float64, id="float64"),
    ],
)
def test_cluster_centers_is_a_new_owning_copy(doc, dtype):
    ck = checkpoint(doc)
    first, second = ck.cluster_centers, ck.cluster_centers
    assert first is not second
    assert first.dtype == dtype and first.shape == (ck.n_clusters, ck.feature_dim) == (3, 4)
    assert first.flags.c_contiguous and first.flags.writeable and first.flags.owndata
    assert first.tolist() == second.tolist() == CENTERS

    first[:] = 9.0
    assert ck.cluster_centers.tolist() == CENTERS
    del ck
    gc.collect()
    assert second.tolist() == CENTERS
