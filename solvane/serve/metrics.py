"""Every Prometheus metric of the gateway, in one place.

With several worker processes each one writes its values to files in
``PROMETHEUS_MULTIPROC_DIR`` (the server sets it before any worker starts) and ``/metrics``
reads them all, so any worker answers the scrape with the whole gateway's numbers. Gauges
say how they combine across workers.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence

from prometheus_client import (
    CONTENT_TYPE_LATEST,
    REGISTRY,
    CollectorRegistry,
    Counter,
    Gauge,
    Histogram,
    generate_latest,
)
from prometheus_client.core import Metric

# Seconds, from well under a millisecond (routing alone) to a slow model's whole answer.
_LATENCY_BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0,
                    2.5, 5.0, 10.0, 30.0, 60.0)
_BATCH_BUCKETS = (1, 2, 4, 8, 16, 32, 64, 128)

REQUESTS = Counter("solvane_requests", "Requests answered, by endpoint and status",
                   ["endpoint", "status"])
REQUEST_SECONDS = Histogram("solvane_request_seconds",
                            "Time from the request's arrival to its last byte, by endpoint",
                            ["endpoint"], buckets=_LATENCY_BUCKETS)
EMBEDDING_SECONDS = Histogram("solvane_embedding_seconds",
                              "Time a request waited for its embedding (queue and model)",
                              buckets=_LATENCY_BUCKETS)
EMBEDDING_BATCH = Histogram("solvane_embedding_batch_size",
                            "Texts embedded together in one model call", buckets=_BATCH_BUCKETS)
EMBEDDING_CACHE = Counter("solvane_embedding_cache",
                          "Embedding cache lookups, by result (hit: the model was skipped)",
                          ["result"])
ROUTING_SECONDS = Histogram("solvane_routing_seconds", "Time of the engine's decision",
                            buckets=_LATENCY_BUCKETS)
UPSTREAM_SECONDS = Histogram("solvane_upstream_first_byte_seconds",
                             "Time from sending to an upstream to its first answer, by model",
                             ["model"], buckets=_LATENCY_BUCKETS)
ROUTED = Counter("solvane_routed", "Requests the engine routed to a model (its first choice)",
                 ["model"])
FALLBACKS = Counter("solvane_fallbacks",
                    "Attempts that failed at a model, by model and how it failed",
                    ["model", "reason"])
BROKEN_STREAMS = Counter("solvane_broken_streams",
                         "Streams an upstream broke off after the first byte, by model",
                         ["model"])
IN_FLIGHT = Gauge("solvane_in_flight", "Requests being answered now",
                  multiprocess_mode="livesum")
COOLED_DOWN = Gauge("solvane_upstream_cooled_down",
                    "1 while a failing upstream is left out of routing (in any worker)",
                    ["model"], multiprocess_mode="livemax")
RELOADS = Counter("solvane_checkpoint_reloads", "Checkpoint reloads, by outcome", ["outcome"])
EXPLORED = Counter("solvane_explored", "Routed requests sent to another model than the engine's "
                   "first choice to explore, by the model tried", ["model"])
OUT_OF_DISTRIBUTION = Counter("solvane_out_of_distribution",
                              "Routed requests beyond the checkpoint's held-out distances, "
                              "by cluster", ["cluster"])
FEEDBACK = Counter("solvane_feedback", "Feedback records received, by whether this gateway "
                   "issued their decision id", ["decision"])
# The drift figures are computed from these two at each scrape (see drift.py), which finds
# them among the collected families by name.
FEEDBACK_OUTCOMES_NAME = "solvane_feedback_outcomes"
FEEDBACK_SCORE_NAME = "solvane_feedback_score"
FEEDBACK_OUTCOMES = Counter(FEEDBACK_OUTCOMES_NAME,
                            "Feedback on decisions of the checkpoint (first 8 hex digits of "
                            "its sha256), by cluster and the model that answered",
                            ["checkpoint", "cluster", "model"])
FEEDBACK_SCORE = Counter(FEEDBACK_SCORE_NAME,
                         "Sum of the feedback scores counted in solvane_feedback_outcomes",
                         ["checkpoint", "cluster", "model"])
LOG_LINES_DROPPED = Counter("solvane_log_lines_dropped",
                            "Decision or feedback lines dropped because the writer fell behind",
                            ["log"])
# Gauges computed at each scrape from the two counters above, for the serving checkpoint.
SUCCESS_OBSERVED = "solvane_success_rate_observed"
SUCCESS_EXPECTED = "solvane_success_rate_expected"
DRIFT_CLUSTERS = "solvane_drift_clusters"
SCRAPE_COMPUTED = [SUCCESS_OBSERVED, SUCCESS_EXPECTED, DRIFT_CLUSTERS]


def exposition(derived: Callable[[Sequence[Metric]], list[Metric]] | None = None
               ) -> tuple[bytes, str]:
    """The text a scrape of ``/metrics`` gets, and its content type; ``derived`` adds the
    families computed from the collected ones."""
    registry = REGISTRY
    if os.environ.get("PROMETHEUS_MULTIPROC_DIR"):
        from prometheus_client import multiprocess

        registry = CollectorRegistry()
        multiprocess.MultiProcessCollector(registry)  # type: ignore[no-untyped-call]
    families = list(registry.collect())
    if derived is not None:
        families += derived(families)
    return generate_latest(_Collected(families)), CONTENT_TYPE_LATEST


class _Collected:
    """Families collected once, for generate_latest (which asks a registry to collect)."""

    def __init__(self, families: list[Metric]):
        self._families = families

    def collect(self) -> list[Metric]:
        return self._families
