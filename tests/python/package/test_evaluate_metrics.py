"""The field's call-share measures (CPT and the calls at 95% of the best model's quality), on
small curves whose answers are worked out by hand in the comments."""

import numpy as np
import pytest

from solvane.checkpoints import ClusteringInfo, Model, build_checkpoint
from solvane.evaluate import curve
from solvane.evaluate.metrics import call_share_metrics, least_share_reaching
from solvane.evaluate.report import curve_table


def shares(points, cheapest=(0.6, 0.0, 0.0), best_quality=0.8):
    """Call-share metrics of two-model router points (share of calls to the strong model,
    quality): the strong model is both the dearest and the best."""
    share, quality = np.array(points, dtype=float).T
    return call_share_metrics(quality, share, share, cheapest, best_quality)


@pytest.mark.parametrize(
    ("points", "cheapest", "best_quality", "expected"),
    [
        # Only the strong model alone: the mixes are the random router, CPT(x%) = x%, and 95%
        # of 0.8 (0.76) is 80% of the way from 0.6.
        ([(1.0, 0.8)], (0.6, 0.0, 0.0), 0.8, {"cpt_50": 0.5, "cpt_80": 0.8,
                                                "best_share_at_95": 0.8}),
        # Frontier (0, .6) (.2, .72) (.5, .79) (1, .8). 50% of the gap is 0.70: on the first
        # segment, 0.2 * 0.10 / 0.12 = 1/6. 80% is 0.76, as is 95% of 0.8: on the second,
        # 0.2 + 0.3 * 0.04 / 0.07 = 0.2 + 6/50 / 0.7.
        ([(0.2, 0.72), (0.5, 0.79), (1.0, 0.8)], (0.6, 0.0, 0.0), 0.8,
         {"cpt_50": 1 / 6, "cpt_80": 0.2 + 0.012 / 0.07, "best_share_at_95": 0.2 + 0.012 / 0.07}),
        # A point below the chord of two others is beaten by mixing them: no change.
        ([(0.2, 0.72), (0.35, 0.70), (0.5, 0.79), (1.0, 0.8)], (0.6, 0.0, 0.0), 0.8,
         {"cpt_50": 1 / 6, "cpt_80": 0.2 + 0.012 / 0.07, "best_share_at_95": 0.2 + 0.012 / 0.07}),
        # A router above the best model: 80% of the gap (0.76) is reached between (0, .6) and
        # (.4, .84) at 0.4 * 0.16 / 0.24 = 4/15.
        ([(0.4, 0.84), (1.0, 0.8)], (0.6, 0.0, 0.0), 0.8,
         {"cpt_50": 0.4 * 0.10 / 0.24, "cpt_80": 4 / 15, "best_share_at_95": 4 / 15}),
        # The cheapest model alone has 95% of the best's quality: no call to the best needed.
        ([(1.0, 0.8)], (0.78, 0.0, 0.0), 0.8, {"cpt_50": 0.5, "cpt_80": 0.8,
                                                 "best_share_at_95": 0.0}),
        # The router never reaches the targets: nothing to report.
        ([(0.3, 0.65)], (0.6, 0.0, 0.0), 0.8, {"cpt_50": None, "cpt_80": None,
                                                 "best_share_at_95": None}),
    ],
    ids=["random mix", "concave curve", "point under a chord", "above the best",
         "cheapest is close", "never reached"],
)
def test_call_shares_of_two_model_curves(points, cheapest, best_quality, expected):
    result = shares(points, cheapest, best_quality)
    assert result.keys() == expected.keys()
    for key, value in expected.items():
        if value is None:
            assert result[key] is None, key
        else:
            assert result[key] == pytest.approx(value, abs=1e-12), key


def test_with_more_models_only_calls_to_the_named_model_count():
    # Three models: cheapest (q 0.6), a middle one, the dearest and best (q 0.9). The router
    # point sends 30% to the dearest and 50% to the middle model for quality 0.84: 80% of the
    # gap (0.84) costs 30% of calls to the dearest, whatever the middle model's share.
    quality = np.array([0.84, 0.9])
    dearest = np.array([0.3, 1.0])
    result = call_share_metrics(quality, dearest, dearest, (0.6, 0.0, 0.0), 0.9)
    assert result["cpt_80"] == pytest.approx(0.3)
    # 50% (0.75) on the segment from (0, .6) to (.3, .84): 0.3 * 0.15 / 0.24.
    assert result["cpt_50"] == pytest.approx(0.3 * 0.15 / 0.24)
    # 95% of 0.9 = 0.855: a quarter of the way from (.3, .84) to (1, .9): 0.3 + 0.7 / 4.
    assert result["best_share_at_95"] == pytest.approx(0.3 + 0.7 * 0.015 / 0.06)


def test_when_the_cheapest_model_is_the_best_there_is_no_gap_but_a_share_of_calls():
    # The cheapest model (q 0.8) is the best: every call to it is a call to the best. The
    # router point sends 70% to it for 0.82, so 95% of 0.8 is reached at 70% of calls.
    result = call_share_metrics(np.array([0.82]), np.array([0.3]), np.array([0.7]),
                                (0.8, 0.0, 1.0), 0.8)
    assert result == {"cpt_50": None, "cpt_80": None, "best_share_at_95": pytest.approx(0.7)}


def test_least_share_reaching_is_exact_at_a_vertex():
    points = np.array([[0.0, 0.5], [0.25, 0.75], [1.0, 0.8]])
    assert least_share_reaching(points, 0.75) == 0.25
    assert least_share_reaching(points, 0.5) == 0.0
    assert least_share_reaching(points, 0.81) is None


def two_cluster_curve():
    """Two clusters, a cheap and a strong model; 4 held-out prompts in cluster 0, 6 in 1.

    Cluster 0: cheap right on 1 of 4, strong on 4 of 4; cluster 1: both right on 5 of 6. The
    checkpoint's error rates (0.5 and 0.1 in cluster 0, 0.2 and 0.19 in cluster 1) make
    cluster 1 turn to the cheap model first as the bias grows. Cheapest 0.6, best 0.9.
    """
    models = [Model("cheap", 1.0, 1.0), Model("strong", 10.0, 10.0)]
    checkpoint = build_checkpoint(
        [[1.0, 0.0], [0.0, 1.0]], [[0.5, 0.2], [0.1, 0.19]], models,
        clustering=ClusteringInfo(n_clusters=2, normalization="none"))
    embeddings = np.array([[1.0, 0.0]] * 4 + [[0.0, 1.0]] * 6)
    cheap = [1, 0, 0, 0] + [1, 1, 1, 1, 1, 0]
    strong = [1, 1, 1, 1] + [1, 1, 1, 1, 1, 0]
    return curve(checkpoint, embeddings, np.column_stack([cheap, strong]).astype(float))


def test_curve_reports_call_shares_of_its_routing():
    result = two_cluster_curve()
    # Points: all strong (1, .9), cluster 1 to cheap (.4, .9), all cheap (0, .6).
    points = {(round(float(s), 6), round(float(q), 6))
              for s, q in zip(result.shares["strong"], result.quality)}
    assert points == {(1.0, 0.9), (0.4, 0.9), (0.0, 0.6)}
    assert result.dearest_model == result.best_model == "strong"
    metrics = result.metrics
    # 50%: 0.75 at 0.4 * 0.15 / 0.3 = 0.2; 80%: 0.84 at 0.32; 95% of 0.9: 0.855 at 0.34.
    assert metrics["cpt_50"] == pytest.approx(0.2)
    assert metrics["cpt_80"] == pytest.approx(0.32)
    assert metrics["best_share_at_95"] == pytest.approx(0.34)
    document = result.to_dict()
    assert document["dearest_model"] == "strong"
    assert document["metrics"]["cpt_80"] == pytest.approx(0.32)
    table = curve_table(result)
    assert "cpt(50%)             0.2000  (share of calls to strong, the dearest" in table
    assert "calls at 95% of best 0.3400  (share of calls to strong" in table
