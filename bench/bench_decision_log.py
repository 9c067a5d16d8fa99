"""What the decision log costs a routed request, and how fast its writer drains.

    .venv/bin/python bench/bench_decision_log.py [--decisions 20000] [--rounds 5]

Times ``DecisionLog.decided`` (the id, the record, the queueing: what the event loop pays per
routed request) with the writer thread running beside it, without and with the embedding in
the line (384 dimensions, as all-MiniLM-L6-v2 gives), and the time until every line is on
disk (the writer's throughput). Medians of ``--rounds`` runs, in one process. Writes into a
temporary directory; prints a Markdown table and the machine.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import tempfile
import time

import numpy as np

from solvane.serve.choice import Choice
from solvane.serve.config import LoggingSection
from solvane.serve.decide import Decision
from solvane.serve.decision_ids import DecisionIds
from solvane.serve.decisions import DecisionLog

MODELS = ("openai/gpt-4o", "openai/gpt-4o-mini", "meta/llama-3-8b")


class _Serving:
    """The two things the log reads of a loaded checkpoint."""

    sha256 = "ab" * 32
    model_ids = MODELS

    def model_index(self, model: str) -> int:
        return MODELS.index(model)


def one_run(folder: str, n: int, embeddings: bool) -> tuple[float, float]:
    """Microseconds per decision on the caller's thread, and decisions per second to disk."""
    settings = LoggingSection(decisions=os.path.join(folder, f"d{time.perf_counter_ns()}.jsonl"),
                              embeddings=embeddings)
    log = DecisionLog(settings, DecisionIds("bench"))
    decision = Decision(MODELS[0], 17, 0.3, MODELS, 0.4)
    choice = Choice(decision, MODELS, 0.95, False, 0.42, False)
    vector = np.random.default_rng(0).standard_normal(384).astype(np.float32)
    started = time.perf_counter()
    for _ in range(n):
        log.decided(_Serving(), choice, MODELS[0], vector, None)  # type: ignore[arg-type]
    queued = time.perf_counter()
    log.close()
    written = time.perf_counter()
    return (queued - started) / n * 1e6, n / (written - started)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--decisions", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, load "
          f"{os.getloadavg()[0]:.1f}, Python {platform.python_version()}")
    print("| embedding in the line | µs per decision on the event loop | decisions/s to disk |")
    print("|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for embeddings in (False, True):
            runs = [one_run(folder, args.decisions, embeddings) for _ in range(args.rounds)]
            print(f"| {'yes (384 floats)' if embeddings else 'no'} | "
                  f"{statistics.median(r[0] for r in runs):.1f} | "
                  f"{statistics.median(r[1] for r in runs):,.0f} |")


if __name__ == "__main__":
    main()
