"""Does a cluster's observed success rate for a model differ from what the checkpoint expects?

The checkpoint's rate for a model in a cluster is itself an estimate: the mean of a Beta
posterior with ``a = successes + strength * (1 - prior error rate)`` and
``b = errors + strength * prior error rate`` from its outcome counts. If the traffic is still
of the kind it was trained on, the number of successes among ``n`` new outcomes follows the
beta-binomial distribution with those parameters. The test is two-sided (the doubled smaller
tail): a model that does *better* than expected is drift too, and the one that tells a
cheaper model has improved. Counting the checkpoint's own uncertainty keeps a cluster with few
training outcomes from being flagged by the noise of its own estimate, which a plain binomial
test against the point rate would do.
"""

from __future__ import annotations

import dataclasses

import numpy as np
import numpy.typing as npt

# The p-value below which a cluster's rate counts as drifted.
DRIFT_ALPHA = 0.01
BETTER = "better"
WORSE = "worse"


@dataclasses.dataclass(frozen=True)
class DriftTest:
    """One test: the observed and the expected success rate, the two-sided p-value and the
    direction ("better" or "worse" than expected, "" for no difference)."""

    observed_rate: float
    expected_rate: float
    p_value: float
    direction: str

    def is_drift(self, alpha: float = DRIFT_ALPHA) -> bool:
        return self.p_value < alpha


def drift_tests(
    n: npt.ArrayLike, successes: npt.ArrayLike, counts: npt.ArrayLike,
    score_sums: npt.ArrayLike, prior_strength: npt.ArrayLike,
    prior_error_rate: npt.ArrayLike,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Two-sided p-values and the expected success rates, element by element, for ``n``
    observed outcomes with ``successes`` (scores summed, rounded to whole outcomes) against
    a checkpoint's ``counts`` and ``score_sums`` with its prior. Broadcasts; p is 1 where
    ``n`` is 0."""
    from scipy.stats import betabinom

    trials = np.rint(np.asarray(n, dtype=np.float64))
    hits = np.clip(np.rint(np.asarray(successes, dtype=np.float64)), 0, trials)
    strength = np.asarray(prior_strength, dtype=np.float64)
    prior = np.asarray(prior_error_rate, dtype=np.float64)
    counted = np.asarray(counts, dtype=np.float64)
    summed = np.asarray(score_sums, dtype=np.float64)
    # A floor keeps both parameters positive for a cluster with no outcomes and no prior.
    a = np.maximum(summed + strength * (1 - prior), 0.5)
    b = np.maximum(counted - summed + strength * prior, 0.5)
    trials, hits, a, b = np.broadcast_arrays(trials, hits, a, b)
    lower = betabinom.cdf(hits, trials, a, b)
    upper = betabinom.sf(hits - 1, trials, a, b)
    p = np.where(trials > 0, np.minimum(1.0, 2 * np.minimum(lower, upper)), 1.0)
    return np.asarray(p, dtype=np.float64), np.asarray(a / (a + b), dtype=np.float64)


def drift_test(
    n: float, successes: float, counts: float, score_sums: float, prior_strength: float,
    prior_error_rate: float,
) -> DriftTest:
    """The test for one cluster and model (see [`drift_tests`][solvane.feedback.drift_tests]):
    ``n`` observed outcomes with ``successes`` against the checkpoint's ``counts`` outcomes
    with ``score_sums`` and its prior."""
    p, expected = drift_tests(n, successes, counts, score_sums, prior_strength,
                              prior_error_rate)
    observed = float(successes) / float(n) if n > 0 else float("nan")
    direction = "" if not n > 0 or observed == float(expected) else (
        BETTER if observed > float(expected) else WORSE)
    return DriftTest(observed, float(expected), float(p), direction)
