"""Learning from routed traffic: the decision log and feedback records, the exploration rule
and the drift test, shared by the gateway (which writes the records and explores) and
``solvane update`` (which reads them).

The modules: ``solvane.feedback.records`` (field names, the records' writers and their Arrow
schemas), ``solvane.feedback.exploration`` (which model an explored request goes to and with
what propensity) and ``solvane.feedback.drift`` (does a cluster's observed success rate differ
from what the checkpoint expects). Every name is importable from ``solvane.feedback`` itself.
"""

from solvane.feedback.drift import (
    DRIFT_ALPHA,
    DriftTest,
    drift_test,
    drift_tests,
)
from solvane.feedback.exploration import ExplorationChoice, explore
from solvane.feedback.records import (
    CHECKPOINT_SHA256,
    CLUSTER_ID,
    COST_BIAS,
    DECISION_FIELDS,
    DECISION_ID,
    EMBEDDING,
    EXPLORED,
    GOOD,
    MODEL,
    PROMPT,
    PROPENSITY,
    SCORE,
    TIME,
    checkpoint_sha256,
    decision_record,
    decision_schema,
    feedback_record,
    feedback_schema,
    json_line,
    new_decision_id,
)

__all__ = [
    "CHECKPOINT_SHA256",
    "CLUSTER_ID",
    "COST_BIAS",
    "DECISION_FIELDS",
    "DECISION_ID",
    "DRIFT_ALPHA",
    "DriftTest",
    "EMBEDDING",
    "EXPLORED",
    "ExplorationChoice",
    "GOOD",
    "MODEL",
    "PROMPT",
    "PROPENSITY",
    "SCORE",
    "TIME",
    "checkpoint_sha256",
    "decision_record",
    "decision_schema",
    "drift_test",
    "drift_tests",
    "explore",
    "feedback_record",
    "feedback_schema",
    "json_line",
    "new_decision_id",
]
