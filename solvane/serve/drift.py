"""The drift figures of ``/metrics``: feedback on the serving checkpoint's decisions against
what the checkpoint expected, computed at each scrape.

The workers only count (``solvane_feedback_outcomes`` and ``solvane_feedback_score`` per
checkpoint, cluster and model: counters, which prometheus-client adds up across worker
processes). Whichever worker answers the scrape turns the summed counts into rates and runs
the package's drift test (``solvane.feedback.drift_tests``, two-sided and beta-binomial:
it counts the checkpoint's own uncertainty) on every cell with feedback, so the figures are
the whole gateway's, not one worker's share.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence

import numpy as np
from prometheus_client.core import GaugeMetricFamily, Metric

from solvane.feedback import DRIFT_ALPHA, drift_tests
from solvane.feedback.drift import BETTER, WORSE
from solvane.sections import SectionedCheckpoint
from solvane.serve import metrics
from solvane.serve.decide import Serving
from solvane.serve.decision_ids import sha256_prefix
from solvane.train.checkpoint_counts import CheckpointCounts, checkpoint_counts


def drift_families(families: Sequence[Metric], serving: Serving | None) -> list[Metric]:
    """The drift gauges for ``serving`` from the collected counter ``families``."""
    observed = GaugeMetricFamily(metrics.SUCCESS_OBSERVED,
                                 "Mean feedback score of each model's answers (the serving "
                                 "checkpoint's decisions)", labels=["model"])
    expected = GaugeMetricFamily(metrics.SUCCESS_EXPECTED,
                                 "The serving checkpoint's expected success rate for the "
                                 "same answers", labels=["model"])
    drifted = GaugeMetricFamily(metrics.DRIFT_CLUSTERS,
                                f"1 for each cluster and model whose observed success rate "
                                f"differs from the checkpoint's (two-sided beta-binomial test, "
                                f"p < {DRIFT_ALPHA}), by direction",
                                labels=["cluster", "model", "direction"])
    if serving is not None:
        n, score = _cells(families, serving)
        _fill(serving, n, score, observed, expected, drifted)
    return [observed, expected, drifted]


def _cells(families: Iterable[Metric], serving: Serving) -> tuple[np.ndarray, np.ndarray]:
    """The feedback counts and score sums (models, clusters) on ``serving``'s decisions."""
    shape = (len(serving.model_ids), serving.router.checkpoint.n_clusters)
    cells = {metrics.FEEDBACK_OUTCOMES_NAME: np.zeros(shape),
             metrics.FEEDBACK_SCORE_NAME: np.zeros(shape)}
    prefix = sha256_prefix(serving.sha256)
    index = {model: j for j, model in enumerate(serving.model_ids)}
    for family in families:
        if family.name not in cells:
            continue
        for sample in family.samples:
            labels = sample.labels
            if not sample.name.endswith("_total") or labels.get("checkpoint") != prefix:
                continue
            j, cluster = index.get(labels.get("model", "")), int(labels.get("cluster", -1))
            if j is not None and 0 <= cluster < shape[1]:
                cells[family.name][j, cluster] += sample.value
    return cells[metrics.FEEDBACK_OUTCOMES_NAME], cells[metrics.FEEDBACK_SCORE_NAME]


def _fill(serving: Serving, n: np.ndarray, score: np.ndarray, observed: GaugeMetricFamily,
          expected: GaugeMetricFamily, drifted: GaugeMetricFamily) -> None:
    counts = _counts(serving)
    p, expected_rates = drift_tests(n, score, counts.outcomes.counts, counts.outcomes.score_sums,
                                    counts.prior_strengths[:, None],
                                    counts.prior_error_rates[:, None])
    for j, model in enumerate(serving.model_ids):
        answered = n[j].sum()
        if answered <= 0:
            continue
        observed.add_metric([model], float(score[j].sum() / answered))
        expected.add_metric([model], float((n[j] * expected_rates[j]).sum() / answered))
        for cluster in np.flatnonzero((n[j] > 0) & (p[j] < DRIFT_ALPHA)):
            rate = score[j, cluster] / n[j, cluster]
            direction = BETTER if rate > expected_rates[j, cluster] else WORSE
            drifted.add_metric([str(cluster), model, direction], 1.0)


# The last checkpoint's counts: derived once per loaded checkpoint, not at every scrape.
_COUNTS: dict[str, CheckpointCounts] = {}


def _counts(serving: Serving) -> CheckpointCounts:
    """The outcome counts behind the checkpoint's rates (pseudo-counts from its cluster sizes
    where it keeps none)."""
    if serving.sha256 not in _COUNTS:
        _COUNTS.clear()
        _COUNTS[serving.sha256] = checkpoint_counts(
            SectionedCheckpoint(serving.router.checkpoint, serving.sections))
    return _COUNTS[serving.sha256]
