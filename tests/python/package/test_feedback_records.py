"""The records the gateway writes and ``update`` reads, the exploration rule and the drift test."""

import collections
import hashlib
import json
import os
import random

import numpy as np
import pytest

from solvane.feedback import (
    DECISION_FIELDS,
    checkpoint_sha256,
    decision_record,
    drift_test,
    drift_tests,
    explore,
    feedback_record,
    json_line,
)


def test_a_decision_record_has_the_logged_fields_and_nothing_more_unless_asked():
    record = decision_record(decision_id="d1", checkpoint_sha256="ab", cluster_id=3,
                             model="m", cost_bias=0.1, time=5.0)
    assert tuple(record) == DECISION_FIELDS
    assert json.loads(json_line(record)) == record
    full = decision_record(decision_id="d1", checkpoint_sha256="ab", cluster_id=3, model="m",
                           cost_bias=0.1, embedding=[0.5, 1.0], prompt="hi")
    assert full["embedding"] == [0.5, 1.0] and full["prompt"] == "hi"


FEEDBACK = [
    ("score", {"score": 0.25}, 0.25),
    ("good", {"good": True}, 1.0),
    ("bad", {"good": False}, 0.0),
    ("integer score", {"score": 1}, 1.0),
]


@pytest.mark.parametrize("given, expected", [c[1:] for c in FEEDBACK], ids=[c[0] for c in FEEDBACK])
def test_feedback_is_one_score(given, expected):
    assert feedback_record("d1", time=1.0, **given) == {"decision_id": "d1", "score": expected,
                                                        "time": 1.0}


REFUSED = [
    ("neither", {}),
    ("both", {"score": 1.0, "good": True}),
    ("above one", {"score": 1.5}),
    ("nan", {"score": float("nan")}),
    ("a boolean score", {"score": True}),
    ("a string for good", {"good": "yes"}),
]


@pytest.mark.parametrize("given", [c[1] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_malformed_feedback_is_refused(given):
    with pytest.raises(ValueError):
        feedback_record("d1", **given)


def test_exploration_draws_each_model_as_often_as_its_logged_propensity():
    rng = random.Random(7)
    eligible = ["a", "b", "c", "d"]
    draws = [explore("a", eligible, 0.2, rng) for _ in range(40_000)]
    seen = collections.Counter(choice.model for choice in draws)
    for choice in {c.model: c for c in draws}.values():
        # Propensities are what make inverse weighting unbiased: they must match the rule.
        assert seen[choice.model] / len(draws) == pytest.approx(choice.propensity, abs=0.01)
        assert choice.explored == (choice.model != "a")
    assert sorted({c.propensity for c in draws}) == pytest.approx([0.2 / 3, 0.8])


@pytest.mark.parametrize("eligible, share", [(["a"], 0.5), (["a", "b"], 0.0)],
                         ids=["one eligible model", "no exploration"])
def test_no_exploration_leaves_the_routed_model_with_propensity_one(eligible, share):
    choices = {explore("a", eligible, share, random.Random(seed)) for seed in range(50)}
    assert [(c.model, c.propensity, c.explored) for c in choices] == [("a", 1.0, False)]


def test_the_drift_test_tells_the_direction():
    worse = drift_test(200, 100, counts=1000, score_sums=800, prior_strength=10,
                       prior_error_rate=0.2)
    better = drift_test(200, 190, counts=1000, score_sums=600, prior_strength=10,
                        prior_error_rate=0.4)
    same = drift_test(200, 160, counts=1000, score_sums=800, prior_strength=10,
                      prior_error_rate=0.2)
    assert (worse.direction, worse.is_drift()) == ("worse", True)
    assert (better.direction, better.is_drift()) == ("better", True)
    assert not same.is_drift() and same.p_value > 0.5


@pytest.mark.parametrize("train_n", [20, 200], ids=["few training outcomes",
                                                    "many training outcomes"])
def test_the_drift_test_flags_at_most_its_level_on_traffic_of_the_trained_kind(train_n):
    # A planted null: the checkpoint counted train_n outcomes of a true rate, and the new
    # traffic has the same rate. A plain binomial test against the checkpoint's point rate
    # would flag far more than 1% when train_n is small next to the new traffic.
    rng = np.random.default_rng(11)
    trials = 20_000
    true_rate = rng.uniform(0.2, 0.9, trials)
    trained = rng.binomial(train_n, true_rate)
    observed = rng.binomial(400, true_rate)
    p, expected = drift_tests(400, observed, train_n, trained, 1.0, 0.5)
    assert (p < 0.01).mean() <= 0.015
    if train_n == 20:
        from scipy.stats import binom

        point = 2 * np.minimum(binom.cdf(observed, 400, expected),
                               binom.sf(observed - 1, 400, expected))
        assert (point < 0.01).mean() > 0.2  # what ignoring the checkpoint's uncertainty costs
    # ...and the test has power: a shift of 0.15 in the success rate is flagged mostly.
    shifted = rng.binomial(400, np.clip(true_rate - 0.15, 0, 1))
    p_shifted, _ = drift_tests(400, shifted, train_n, trained, 1.0, 0.5)
    assert (p_shifted < 0.01).mean() > (0.1 if train_n == 20 else 0.8)


def test_checkpoint_sha256_is_the_hash_of_the_file_bytes(tmp_path):
    path = tmp_path / "checkpoint.json"
    content = os.urandom(3 << 20 | 17)  # more than one read block, not a multiple of it
    path.write_bytes(content)
    assert checkpoint_sha256(path) == hashlib.sha256(content).hexdigest()


@pytest.mark.parametrize("make", [
    pytest.param(lambda path: os.mkfifo(path), id="fifo without a writer"),
    pytest.param(lambda path: path.mkdir(), id="folder"),
])
def test_checkpoint_sha256_refuses_what_is_not_a_regular_file(tmp_path, make):
    path = tmp_path / "checkpoint.json"
    make(path)
    # A FIFO opened for a blocking read would wait here for a writer forever.
    with pytest.raises(ValueError, match="is not a regular file"):
        checkpoint_sha256(path)
