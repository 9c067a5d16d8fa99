"""Every Prometheus metric of the gateway, in one place.

With several worker processes each one writes its values to files in
``PROMETHEUS_MULTIPROC_DIR`` (the server sets it before any worker starts) and ``/metrics``
reads them all, so any worker answers the scrape with the whole gateway's numbers. Gauges
say how they combine across workers.
"""

from __future__ import annotations

import os

from prometheus_client import (
    CONTENT_TYPE_LATEST,
    REGISTRY,
    CollectorRegistry,
    Counter,
    Gauge,
    Histogram,
    generate_latest,
)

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


def exposition() -> tuple[bytes, str]:
    """The text a scrape of ``/metrics`` gets, and its content type."""
    if os.environ.get("PROMETHEUS_MULTIPROC_DIR"):
        from prometheus_client import multiprocess

        registry = CollectorRegistry()
        multiprocess.MultiProcessCollector(registry)  # type: ignore[no-untyped-call]
        return generate_latest(registry), CONTENT_TYPE_LATEST
    return generate_latest(REGISTRY), CONTENT_TYPE_LATEST
