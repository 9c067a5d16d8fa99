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

# The `code` of every error a client can get back, in OpenAI's error shape.
ERROR_INVALID_REQUEST = "invalid_request"
ERROR_INVALID_JSON = "invalid_json"
ERROR_UNKNOWN_PARAMETER = "unknown_parameter"
ERROR_INVALID_COST_BIAS = "invalid_cost_bias"
ERROR_UNKNOWN_MODEL = "unknown_model"
ERROR_NO_MODEL_ALLOWED = "no_model_allowed"
ERROR_NO_UPSTREAM = "no_upstream"
ERROR_INVALID_EMBEDDING = "invalid_embedding"
ERROR_INVALID_API_KEY = "invalid_api_key"
ERROR_MODEL_NOT_FOUND = "model_not_found"
ERROR_NOT_FOUND = "not_found"
ERROR_METHOD_NOT_ALLOWED = "method_not_allowed"
ERROR_REQUEST_TIMEOUT = "request_timeout"
ERROR_BODY_TOO_LARGE = "body_too_large"
ERROR_HEADERS_TOO_LARGE = "headers_too_large"
ERROR_TOO_MANY_REQUESTS = "too_many_requests"
ERROR_INTERNAL = "internal_error"
ERROR_UPSTREAM_FAILED = "upstream_failed"
ERROR_UPSTREAM_TOO_LARGE = "upstream_too_large"
ERROR_NOT_READY = "not_ready"
ERROR_UPSTREAM_TIMEOUT = "upstream_timeout"
ERROR_CODES = (ERROR_INVALID_REQUEST, ERROR_INVALID_JSON, ERROR_UNKNOWN_PARAMETER,
               ERROR_INVALID_COST_BIAS, ERROR_UNKNOWN_MODEL, ERROR_NO_MODEL_ALLOWED,
               ERROR_NO_UPSTREAM, ERROR_INVALID_EMBEDDING, ERROR_INVALID_API_KEY,
               ERROR_MODEL_NOT_FOUND, ERROR_NOT_FOUND, ERROR_METHOD_NOT_ALLOWED,
               ERROR_REQUEST_TIMEOUT, ERROR_BODY_TOO_LARGE, ERROR_HEADERS_TOO_LARGE,
               ERROR_TOO_MANY_REQUESTS, ERROR_INTERNAL, ERROR_UPSTREAM_FAILED,
               ERROR_UPSTREAM_TOO_LARGE, ERROR_NOT_READY, ERROR_UPSTREAM_TIMEOUT)
