"""What `solvane evaluate` prints when a figure cannot mean anything, and which rows of the
curve its table always keeps."""

import dataclasses

import numpy as np
import pytest

from solvane.checkpoints import ClusteringInfo, Model, build_checkpoint
from solvane.evaluate import curve
from solvane.evaluate.report import curve_table

# Cluster 0 holds 4 held-out prompts, cluster 1 holds 6.
EMBEDDINGS = np.array([[1.0, 0.0]] * 4 + [[0.0, 1.0]] * 6)


def two_model_curve(error_rates, cheap_right, strong_right):
    """The curve of a cheap (price 1) and a strong (price 10) model over two clusters, with
    the checkpoint's ``error_rates`` (models by clusters) and each prompt's true answers."""
    models = [Model("cheap", 1.0, 1.0), Model("strong", 10.0, 10.0)]
    checkpoint = build_checkpoint([[1.0, 0.0], [0.0, 1.0]], error_rates, models,
                                  clustering=ClusteringInfo(n_clusters=2, normalization="none"))
    scores = np.column_stack([cheap_right, strong_right]).astype(float)
    return curve(checkpoint, EMBEDDINGS, scores)


def metric_lines(table):
    return table.split("\n\n")[2].splitlines()


def test_when_the_cheapest_model_is_the_best_one_line_says_routing_has_nothing_to_gain():
    # cheap is right on 9 of 10 prompts, strong on 5: the cheapest model is also the best.
    result = two_model_curve([[0.3, 0.3], [0.2, 0.2]], [1] * 9 + [0], [1] * 5 + [0] * 5)
    assert result.best_model == result.cheapest_model == "cheap"
    assert metric_lines(curve_table(result)) == [
        "routing has nothing to gain: cheap, the cheapest model, is also the best (quality "
        "0.9000 at cost 1), so no other model buys quality and there is no gap for the router "
        "to recover",
        "prompts              10 evaluated, 0 left out for a missing score",
    ]


def test_a_measure_the_router_never_reaches_is_said_in_words_not_as_a_dash():
    # The checkpoint rates cheap better everywhere, so every bias calls cheap alone (quality
    # 0.5) while strong alone reaches 0.9: no bias recovers any of the gap.
    result = two_model_curve([[0.1, 0.1], [0.5, 0.5]], [1, 0] * 5, [1] * 9 + [0])
    lines = metric_lines(curve_table(result))
    assert [line for line in lines if " - " in f"{line} " or line.endswith(" -")] == []
    assert lines[2:] == [
        "cost to match best   never reaches strong's quality",
        "quality at half cost 0.5000  (at most half of strong's cost)",
        "cpt(50%)             never: no cost_bias recovers 50% of the gap",
        "cpt(80%)             never: no cost_bias recovers 80% of the gap",
        "calls at 95% of best never: no cost_bias reaches 95% of strong's quality (0.8550)",
        "prompts              10 evaluated, 0 left out for a missing score",
    ]


def six_point_curve(quality, strong_share):
    """A curve with six biases (0 to 0.5) that all route differently."""
    base = two_model_curve([[0.5, 0.2], [0.1, 0.19]], [1, 0, 0, 0, 1, 1, 1, 1, 1, 0],
                           [1, 1, 1, 1, 1, 1, 1, 1, 1, 0])
    strong = np.array(strong_share, dtype=float)
    return dataclasses.replace(
        base, cost_biases=np.arange(6, dtype=np.float32) / np.float32(10),
        quality=np.array(quality), cost=1.0 + 9.0 * strong + np.arange(6) * 1e-3,
        shares={"cheap": 1.0 - strong, "strong": strong})


def shown_biases(table):
    return [line.split()[0] for line in table.split("\n\n")[0].splitlines()[1:]]


@pytest.mark.parametrize("quality, strong_share, max_rows, biases, best", [
    # Evenly chosen rows would be biases 0, 0.2 and 0.5: the best point (0.3) is kept instead.
    ([0.6, 0.7, 0.8, 0.9, 0.7, 0.6], [0.9, 0.8, 0.7, 0.6, 0.5, 0.4], 3,
     ["0.0", "0.3", "0.5"], "0.3"),
    # Strong alone, then both models, then cheap alone: both changes are kept beside the ends.
    ([0.9, 0.8, 0.75, 0.7, 0.65, 0.6], [1.0, 1.0, 0.5, 0.4, 0.0, 0.0], 2,
     ["0.0", "0.2", "0.4", "0.5"], "0.0"),
], ids=["best point between even rows", "changes of the models called"])
def test_the_table_always_shows_the_best_point_and_each_change_of_the_models_called(
        quality, strong_share, max_rows, biases, best):
    table = curve_table(six_point_curve(quality, strong_share), max_rows=max_rows)
    assert shown_biases(table) == biases
    marked = [line.split()[0] for line in table.splitlines() if line.endswith("(highest quality)")]
    assert marked == [best]
