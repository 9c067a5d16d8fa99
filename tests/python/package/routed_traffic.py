"""Routed traffic for the update tests: decisions as the gateway logs them and bandit feedback
(only the answering model's outcome), drawn from known true error rates."""

from __future__ import annotations

import dataclasses
import pathlib
import random

import numpy as np

from solvane.feedback import decision_record, explore, feedback_record, json_line
from solvane.train import assign_clusters
from solvane.train.offpolicy import winners


@dataclasses.dataclass(frozen=True)
class Traffic:
    decisions: list[dict]
    feedback: list[dict]


def route_and_answer(checkpoint, sha, embeddings, true_labels, true_error_rates, *,
                     cost_bias=0.5, share=0.0, seed=0, with_embedding=False):
    """Routes every prompt at ``cost_bias``, explores ``share`` of them, and draws the
    answering model's outcome from its true error rate in the prompt's true cluster."""
    rng = random.Random(seed)
    draws = np.random.default_rng(seed)
    ids = [m.model_id for m in checkpoint.models]
    clusters = assign_clusters(checkpoint, embeddings)
    routed = winners(checkpoint, cost_bias)
    decisions, feedback = [], []
    for i, cluster in enumerate(clusters):
        choice = explore(ids[routed[cluster]], ids, share, rng)
        j = ids.index(choice.model)
        success = draws.random() >= true_error_rates[j, true_labels[i]]
        decision_id = f"d{seed}-{i}"
        decisions.append(decision_record(
            decision_id=decision_id, checkpoint_sha256=sha, cluster_id=int(cluster),
            model=choice.model, cost_bias=cost_bias, propensity=choice.propensity,
            explored=choice.explored, time=float(i),
            embedding=embeddings[i].tolist() if with_embedding else None))
        feedback.append(feedback_record(decision_id, score=float(success), time=float(i)))
    return Traffic(decisions, feedback)


def write_lines(path: pathlib.Path, records) -> pathlib.Path:
    with open(path, "wb") as handle:
        for record in records:
            handle.write(json_line(record))
    return path
