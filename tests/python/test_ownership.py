"""Who owns what: views, copies, and objects outliving their sources."""

import gc

import numpy as np
import pytest

import solvane_core_ext as ext
from conftest import CENTERS, MODEL_IDS, center, checkpoint, checkpoint_dict, engine32, float64_dict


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
