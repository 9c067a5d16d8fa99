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
# The decision's id, for feedback; and whether the prompt lies outside the checkpoint's
# held-out distances ("true" or "false").
HEADER_DECISION_ID = "x-solvane-decision-id"
HEADER_OUT_OF_DISTRIBUTION = "x-solvane-out-of-distribution"
# Request header: the cost_bias when the body does not give one.
HEADER_REQUEST_COST_BIAS = "x-solvane-cost-bias"

# The body field that carries the per-request knobs in, and the decision out.
BODY_FIELD = "solvane"
KNOB_COST_BIAS = "cost_bias"
KNOB_MODELS = "models"
DECISION_FIELDS = ("model", "cluster_id", "cost_bias", "alternatives", "attempts")
# Fields of the decision object (and of /v1/route's answer) beyond the engine's choice.
FIELD_DECISION_ID = "decision_id"
FIELD_DISTANCE_QUANTILE = "distance_quantile"
FIELD_OUT_OF_DISTRIBUTION = "out_of_distribution"
FIELD_EXPLORED = "explored"
LEARNING_FIELDS = (FIELD_DECISION_ID, FIELD_DISTANCE_QUANTILE, FIELD_OUT_OF_DISTRIBUTION,
                   FIELD_EXPLORED)
# The feedback body: the decision's id and either a score in [0, 1] or good true/false.
FEEDBACK_SCORE = "score"
FEEDBACK_GOOD = "good"

# Endpoints.
PATH_CHAT = "/v1/chat/completions"
PATH_ROUTE = "/v1/route"
PATH_MODELS = "/v1/models"
PATH_HEALTH = "/healthz"
PATH_READY = "/readyz"
PATH_METRICS = "/metrics"
PATH_FEEDBACK = "/v1/feedback"

# How an attempt that gave no HTTP status failed, as shown in `attempts`.
FAILED_CONNECTION = "connection"
FAILED_TIMEOUT = "timeout"
FAILED_STREAM = "stream"

# Where `solvane serve` hands a worker its settings (a worker starts the app by import path),
# and the exit status of a worker whose first load failed (the supervisor then stops).
SETTINGS_VARIABLE = "SOLVANE_SERVE_SETTINGS"
EXIT_LOAD_FAILED = 3
