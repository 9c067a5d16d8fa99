"""Small faults that the larger tests let through: each case is the smallest input on which
the fault shows, with the answer worked out by hand or by the engine itself."""

import numpy as np
import pytest

from solvane import Model
from solvane.checkpoints import build_checkpoint, engine_for
from solvane.evaluate.baselines import best_model, cheapest_model
from solvane.evaluate.breakpoints import breakpoints
from solvane.train import PriceRangeWarning, add_model, count_outcomes


@pytest.mark.parametrize("labels, n_clusters", [([0, 2], 2), ([-1, 0], 2), ([0, 1], 1)])
def test_count_outcomes_refuses_a_label_outside_the_clusters(labels, n_clusters):
    with pytest.raises(ValueError, match=rf"labels must lie in \[0, {n_clusters}\)"):
        count_outcomes(labels, [[1.0], [0.0]], n_clusters)


def test_add_model_honours_prior_strength_zero_as_the_raw_rates():
    # Two clusters on the two axes; the new model is right in cluster 0, wrong in cluster 1.
    checkpoint = build_checkpoint(np.eye(2), [[0.3, 0.3]], [Model("acme/old", 1.0, 1.0)])
    embeddings = np.array([[1.0, 0.0], [1.0, 0.1], [0.0, 1.0], [0.1, 1.0]])
    # The new model's price widens the range; the warning says so and is not the point here.
    with pytest.warns(PriceRangeWarning):
        grown = add_model(checkpoint, Model("acme/new", 2.0, 2.0), embeddings,
                          [1.0, 1.0, 0.0, 0.0], prior_strength=0.0)
    assert grown.models[-1].error_rates == [0.0, 1.0]
    # With a strength, both move toward the overall rate (one half).
    with pytest.warns(PriceRangeWarning):
        shrunk = add_model(checkpoint, Model("acme/new", 2.0, 2.0), embeddings,
                           [1.0, 1.0, 0.0, 0.0], prior_strength=2.0)
    assert 0.0 < shrunk.models[-1].error_rates[0] < 0.5 < shrunk.models[-1].error_rates[1] < 1.0


def test_the_breakpoint_near_zero_is_the_first_bias_where_the_engine_switches():
    # Model b is a hair better and dearer: the engine leaves it for a at a tiny bias, where
    # float32 values lie densest.
    models = [Model("acme/a", 1.0, 1.0), Model("acme/b", 2.0, 2.0)]
    checkpoint = build_checkpoint(np.ones((1, 2)), [[0.5], [0.49982091784477234]], models)
    found = breakpoints(checkpoint)
    assert found.tolist() == [float.fromhex("0x1.7788p-13")]
    engine = engine_for(checkpoint)
    point = np.ones((1, 2), dtype=np.float32) / np.sqrt(2)
    before = np.nextafter(found[0], np.float32(0))
    assert engine.route_batch(point, float(before))[0].selected_model == "acme/b"
    assert engine.route_batch(point, float(found[0]))[0].selected_model == "acme/a"


@pytest.mark.parametrize("points, best, cheapest", [
    ({"a": (1.0, 0.8), "b": (2.0, 0.8)}, "a", "a"),
    ({"b": (2.0, 0.8), "a": (1.0, 0.8)}, "a", "a"),
    ({"a": (1.0, 0.7), "b": (1.0, 0.8)}, "b", "b"),
    ({"a": (1.0, 0.7), "b": (2.0, 0.8)}, "b", "a"),
])
def test_best_and_cheapest_single_models_break_ties_for_the_buyer(points, best, cheapest):
    assert (best_model(points), cheapest_model(points)) == (best, cheapest)
