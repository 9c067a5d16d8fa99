"""``POST /v1/feedback``: the outcome of a routed request, by its decision id.

The body is ``{"decision_id": ..., "score": 0.0..1.0}`` or ``{"decision_id": ...,
"good": true}``; it becomes a line of the feedback log (``feedback.path``) in the package's
feedback record format, the same records a team may write from its own evaluations.
Several lines for one id may arrive: ``solvane update`` keeps the last.

An id this gateway did not issue is accepted, logged, and counted as unknown. One it did
issue, by the checkpoint being served, is also counted in its decision's cell (cluster,
model), which is what the drift figures of ``/metrics`` are computed from; feedback on an
earlier checkpoint's decisions is logged for ``update`` but compared with nothing here.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import orjson
from starlette.responses import Response

from solvane.feedback import feedback_record
from solvane.serve import errors, metrics, names
from solvane.serve.config import FeedbackSection
from solvane.serve.decide import Serving
from solvane.serve.decision_ids import DecisionIds, sha256_prefix
from solvane.serve.knobs import parse_json_object
from solvane.serve.line_files import LineFiles
from solvane.serve.record import RequestRecord

FEEDBACK_FIELDS = (names.FIELD_DECISION_ID, names.FEEDBACK_SCORE, names.FEEDBACK_GOOD)
# Ids go into the log as they come; this gateway's are 64 characters, a team's own may be
# longer, but not so long that a client could fill the log with one.
MAX_ID_LENGTH = 256


class FeedbackLog:
    def __init__(self, settings: FeedbackSection, ids: DecisionIds):
        self.ids = ids
        self.files = LineFiles("feedback", settings.path, settings.max_bytes,
                               dropped=metrics.LOG_LINES_DROPPED.labels("feedback").inc) \
            if settings.path else None

    def received(self, serving: Serving, document: Any) -> tuple[dict[str, Any], bool]:
        """The record for the body ``document`` (ValueError when it is not one), written and
        counted; and whether its id is one this gateway issued."""
        unknown = sorted(set(document) - set(FEEDBACK_FIELDS))
        if unknown:
            raise ValueError(f"unknown field {unknown[0]!r}; a feedback body has "
                             f"{', '.join(FEEDBACK_FIELDS)}")
        given = document.get(names.FIELD_DECISION_ID)
        if isinstance(given, str) and len(given) > MAX_ID_LENGTH:
            raise ValueError(f"decision_id must be at most {MAX_ID_LENGTH} characters, got "
                             f"{len(given)}")
        record = feedback_record(given,
                                 score=document.get(names.FEEDBACK_SCORE),
                                 good=document.get(names.FEEDBACK_GOOD))
        if self.files is not None:
            self.files.write(record)
        issued = self.ids.read(record["decision_id"])
        metrics.FEEDBACK.labels("known" if issued else "unknown").inc()
        if issued is not None and issued.checkpoint_prefix == sha256_prefix(serving.sha256) \
                and issued.model_index < len(serving.model_ids):
            labels = (issued.checkpoint_prefix, str(issued.cluster_id),
                      serving.model_ids[issued.model_index])
            metrics.FEEDBACK_OUTCOMES.labels(*labels).inc()
            metrics.FEEDBACK_SCORE.labels(*labels).inc(float(record["score"]))
        return record, issued is not None

    def close(self) -> None:
        if self.files is not None:
            self.files.close()


async def feedback(gateway: Any, serving: Serving, body_bytes: bytes,
                   _headers: Mapping[str, str], record: RequestRecord) -> Response:
    document = parse_json_object(body_bytes)
    try:
        written, known = gateway.feedback.received(serving, document)
    except ValueError as error:
        raise errors.bad_request(str(error), "invalid_feedback") from None
    record.fields.update(decision_id=written["decision_id"], known=known)
    return Response(orjson.dumps({"object": "feedback",
                                  names.FIELD_DECISION_ID: written["decision_id"],
                                  "known": known}),
                    media_type="application/json")
