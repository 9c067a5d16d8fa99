"""Drift in /metrics: feedback on routed answers against the serving checkpoint's
expectation, per model, and the clusters whose observed rate differs beyond the two-sided
test, with their direction, summed across two worker processes."""

import os
import subprocess
import sys
import time

import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")

from serve_support.checkpoints import ERROR_RATES, MODELS, write_checkpoint  # noqa: E402
from serve_support.clients import fed_back_in_parallel, routed_in_parallel  # noqa: E402
from serve_support.fixtures import (  # noqa: E402,F401
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)
from serve_support.logs import wait_for_lines  # noqa: E402
from serve_support.metrics import scrape, series  # noqa: E402

from solvane.serve import metrics, names  # noqa: E402
from solvane.serve.line_files import worker_files  # noqa: E402

# (prompt, the one allowed model, its cluster, the scores fed back): the checkpoint has no
# outcome counts, so each cell's rate stands for 20 outcomes (its pseudo-count).
PLANTED = [
    ("write code", "acme/large", 0, [0.0] * 40),        # expected 0.90: far worse
    ("some math here", "acme/small", 1, [1.0] * 40),    # expected 0.50: far better
    ("chat with me", "acme/medium", 2, [1.0] * 30 + [0.0] * 10),  # expected 0.75: as expected
]


def decide_and_feed_back(gateway, planted):
    """Routes and feeds back the planted cells; the decision ids, in order."""
    issued = []
    for text, model, _, scores in planted:
        answers = routed_in_parallel(gateway, [f"{text} {i}" for i in range(len(scores))],
                                     solvane={"models": [model]})
        fed_back_in_parallel(gateway, [
            {"decision_id": a.headers[names.HEADER_DECISION_ID], "score": score}
            for a, score in zip(answers, scores)])
        issued += [a.headers[names.HEADER_DECISION_ID] for a in answers]
    # Feedback with ids the gateway never issued counts nowhere in the drift figures.
    fed_back_in_parallel(gateway, [{"decision_id": f"stranger-{i}", "good": False}
                                   for i in range(50)])
    return issued


def drift(url):
    values = scrape(url)
    flagged = {(labels["cluster"], labels["model"], labels["direction"])
               for labels, value in series(values, metrics.DRIFT_CLUSTERS) if value == 1}
    rates = {name: {labels["model"]: value for labels, value in series(values, name)}
             for name in (metrics.SUCCESS_OBSERVED, metrics.SUCCESS_EXPECTED)}
    return flagged, rates, values


def update_report(checkpoint, logs):
    """The cells `solvane update --report-only` flags on the gateway's own logs."""
    run = subprocess.run(
        [sys.executable, "-m", "solvane.cli", "update", str(checkpoint), "--report-only",
         "--decisions", *map(str, worker_files(logs / "decisions.jsonl")),
         "--feedback", *map(str, worker_files(logs / "feedback.jsonl"))],
        capture_output=True, text=True, timeout=120, env=dict(
            os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr
    rows = [line.split() for line in run.stdout.splitlines() if line.endswith(" *")]
    return {(row[0], row[1], row[-2]) for row in rows}


def test_planted_outcomes_move_the_drift_figures_across_workers(tmp_path, upstreams):
    logs = tmp_path / "logs"
    with running_gateway(tmp_path, upstream_section(upstreams), workers=2,
                         limits={"max_in_flight": 1000},
                         logging={"decisions": str(logs / "decisions.jsonl"),
                                  "embeddings": True},
                         feedback={"path": str(logs / "feedback.jsonl")}) as gateway:
        assert drift(gateway.url)[:2] == (set(), {metrics.SUCCESS_OBSERVED: {},
                                                  metrics.SUCCESS_EXPECTED: {}})
        issued = decide_and_feed_back(gateway, PLANTED)
        # Any worker may answer a scrape: each must show the whole gateway's feedback.
        looks = [drift(gateway.url) for _ in range(6)]
        flagged, rates, values = looks[0]
        assert all(look[:2] == (flagged, rates) for look in looks)
        assert flagged == {("0", "acme/large", "worse"), ("1", "acme/small", "better")}
        assert rates[metrics.SUCCESS_OBSERVED] == pytest.approx(
            {"acme/large": 0.0, "acme/small": 1.0, "acme/medium": 0.75})
        assert rates[metrics.SUCCESS_EXPECTED] == pytest.approx(
            {"acme/large": 1 - ERROR_RATES[0][0], "acme/small": 1 - ERROR_RATES[2][1],
             "acme/medium": 1 - ERROR_RATES[1][2]}, abs=1e-6)
        assert values['solvane_feedback_total{decision="unknown"}'] == 50
        assert values['solvane_feedback_total{decision="known"}'] == 120
        # The same test on the same outcomes, read back from the gateway's logs by update.
        wait_for_lines(logs / "decisions.jsonl", 120)
        wait_for_lines(logs / "feedback.jsonl", 170)
        assert update_report(gateway.checkpoint, logs) == flagged

        # A reload starts the comparison again: the counts were the old checkpoint's.
        partial = gateway.checkpoint.with_name("next.json")
        write_checkpoint(partial, MODELS, [[0.2, 0.2, 0.2]] * 3 + [ERROR_RATES[3]])
        os.replace(partial, gateway.checkpoint)
        gateway.reload()
        deadline = time.monotonic() + 60
        while len(gateway.log_lines("reloaded")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(drift(gateway.url)[0] == set() for _ in range(6))
        # Feedback on the old checkpoint's decisions still reaches the log, as known ids,
        # and moves nothing in the new checkpoint's figures.
        late = fed_back_in_parallel(gateway, [{"decision_id": i, "good": False}
                                              for i in issued[:40]])
        assert [answer["known"] for answer in late] == [True] * 40
        wait_for_lines(logs / "feedback.jsonl", 210)
        flagged, rates, values = drift(gateway.url)
        assert flagged == set() and rates[metrics.SUCCESS_OBSERVED] == {}
        assert values['solvane_feedback_total{decision="known"}'] == 160
