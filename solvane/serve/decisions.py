"""The decision log: one line per routed request, in the package's decision record format,
for ``solvane update`` to join with the feedback.

A line says which checkpoint decided (its sha256), the cluster, the model that answered, the
cost_bias, the probability the policy had of choosing that model and whether it was an
exploration, and the out-of-distribution score. The prompt's embedding goes in only with
``logging.embeddings``, its text only with ``logging.prompts``. The log belongs to the
gateway, not to a checkpoint: a reload changes the sha256 of the lines that follow, never
the file.
"""

from __future__ import annotations

import numpy as np

from solvane.feedback import EMBEDDING, decision_record
from solvane.serve import metrics, names
from solvane.serve.choice import Choice
from solvane.serve.config import LoggingSection
from solvane.serve.decide import Serving
from solvane.serve.decision_ids import DecisionIds
from solvane.serve.line_files import LineFiles


class DecisionLog:
    """Issues decision ids and, with ``logging.decisions`` set, writes the lines."""

    def __init__(self, settings: LoggingSection, ids: DecisionIds):
        self.settings = settings
        self.ids = ids
        self.files = LineFiles(
            "decisions", settings.decisions, settings.decisions_max_bytes,
            dropped=metrics.LOG_LINES_DROPPED.labels("decisions").inc) \
            if settings.decisions else None

    def decided(self, serving: Serving, choice: Choice, model: str,
                vector: np.ndarray | None, text: str | None) -> str:
        """The id of the decision that ``model`` answered (logged when the log is on)."""
        decision = choice.decision
        decision_id = self.ids.issue(serving.sha256, serving.model_index(model),
                                     decision.cluster_id)
        if self.files is not None:
            propensity, explored = choice.answered_by(model)
            record = decision_record(
                decision_id=decision_id, checkpoint_sha256=serving.sha256,
                cluster_id=decision.cluster_id, model=model, cost_bias=decision.cost_bias,
                propensity=propensity, explored=explored,
                prompt=text if self.settings.prompts else None)
            if self.settings.embeddings and vector is not None:
                # The engine's own float32 row: written as its values, not widened to float64.
                record[EMBEDDING] = np.ascontiguousarray(vector)
            # The gateway's own fields beside the record's: the out-of-distribution score.
            record[names.FIELD_DISTANCE_QUANTILE] = choice.distance_quantile
            record[names.FIELD_OUT_OF_DISTRIBUTION] = choice.out_of_distribution
            self.files.write(record)
        return decision_id

    def close(self) -> None:
        if self.files is not None:
            self.files.close()
