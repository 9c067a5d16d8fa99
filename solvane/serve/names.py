"""Every name a client or an operator sees, defined once: headers, body fields, endpoints.

The docs page and the tests read these constants, so a renamed header cannot drift from what
is documented.
"""

from __future__ import annotations

# Response headers that report the decision.
HEADER_MODEL = "x-solvane-model"
HEADER_CLUSTER = "x-solvane-cluster"
HEADER_COST_BIAS = "x-solvane-cost-bias"
HEADER_ATTEMPTS = "x-solvane-attempts"
DECISION_HEADERS = (HEADER_MODEL, HEADER_CLUSTER, HEADER_COST_BIAS, HEADER_ATTEMPTS)
# The request id: taken from the client when it sends one, made here otherwise.
HEADER_REQUEST_ID = "x-request-id"
# Request header: the cost_bias when the body does not give one.
HEADER_REQUEST_COST_BIAS = "x-solvane-cost-bias"

# The body field that carries the per-request knobs in, and the decision out.
BODY_FIELD = "solvane"
KNOB_COST_BIAS = "cost_bias"
KNOB_MODELS = "models"
DECISION_FIELDS = ("model", "cluster_id", "cost_bias", "alternatives", "attempts")

# Endpoints.
PATH_CHAT = "/v1/chat/completions"
PATH_ROUTE = "/v1/route"
PATH_MODELS = "/v1/models"
PATH_HEALTH = "/healthz"
PATH_READY = "/readyz"
PATH_METRICS = "/metrics"

# How an attempt that gave no HTTP status failed, as shown in `attempts`.
FAILED_CONNECTION = "connection"
FAILED_TIMEOUT = "timeout"
FAILED_STREAM = "stream"

# Where `solvane serve` hands a worker its settings (a worker starts the app by import path),
# and the exit status of a worker whose first load failed (the supervisor then stops).
SETTINGS_VARIABLE = "SOLVANE_SERVE_SETTINGS"
EXIT_LOAD_FAILED = 3
