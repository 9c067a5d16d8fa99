"""New traffic beside the held-out prompts: does the distance score tell them apart, and what
does the out-of-distribution policy do for the mix of both?

The score is ``distance_quantile`` of ``solvane.ood``, as ``Router`` computes it; the AUROC
is the chance that a random shifted prompt scores higher than a random held-out one (0.5:
the score cannot tell them apart; 1: every shifted prompt lies beyond every held-out one).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.checkpoints import engine_for
from solvane.errors import InputError
from solvane.evaluate.cost_quality import Curve, curve
from solvane.evaluate.outcomes import IntArray, OutOfDistributionPolicy, _routing_points
from solvane.ood import DistanceStats, OutOfDistribution, distance_quantile, policy_target


def policy_slots(
    checkpoint: ext.SolvaneCheckpoint, out_of_distribution: OutOfDistributionPolicy,
    clusters: IntArray, distances: npt.NDArray[np.float64], model_ids: Sequence[str],
    models: Sequence[str],
) -> tuple[IntArray, IntArray, IntArray]:
    """(first prompt of each slot, slot of each prompt, fixed column of each slot): a slot
    per cluster and flag, so flagged prompts can be sent where the policy says while the
    others of their cluster follow the engine."""
    stats, policy = out_of_distribution
    flagged = flags(stats, policy, clusters, distances)
    target = policy_target(policy, checkpoint, models)
    column = -1 if target is None else list(model_ids).index(target)
    _, first, slot = np.unique(clusters * 2 + flagged, return_index=True, return_inverse=True)
    fixed = np.where(flagged[first], column, -1).astype(np.int64)
    return first.astype(np.int64), slot.astype(np.int64), fixed


def quantiles(
    stats: DistanceStats, clusters: IntArray, distances: npt.NDArray[np.float64]
) -> npt.NDArray[np.float64]:
    """Each prompt's ``distance_quantile``."""
    return np.array([distance_quantile(stats, int(c), float(d))
                     for c, d in zip(clusters, distances)], dtype=np.float64)


def flags(
    stats: DistanceStats, policy: OutOfDistribution, clusters: IntArray,
    distances: npt.NDArray[np.float64],
) -> npt.NDArray[np.bool_]:
    """Which prompts lie beyond the policy's threshold, as ``Router`` flags them."""
    return quantiles(stats, clusters, distances) > policy.above


def prompt_quantiles(
    checkpoint: ext.SolvaneCheckpoint, stats: DistanceStats, embeddings: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """The ``distance_quantile`` of every prompt, routed as production routes it."""
    routed = engine_for(checkpoint).route_batch_arrays(_routing_points(checkpoint, embeddings))
    return quantiles(stats, np.asarray(routed["cluster_id"], dtype=np.int64),
                     np.asarray(routed["cluster_distance"], dtype=np.float64))


def auroc(held_out: npt.ArrayLike, shifted: npt.ArrayLike) -> float:
    """The area under the ROC curve of a score separating shifted (positive) from held-out
    prompts."""
    from sklearn.metrics import roc_auc_score

    negative, positive = np.asarray(held_out), np.asarray(shifted)
    labels = np.concatenate([np.zeros(len(negative)), np.ones(len(positive))])
    return float(roc_auc_score(labels, np.concatenate([negative, positive])))


@dataclasses.dataclass(frozen=True)
class ShiftedReport:
    """How the score separates the two sets, and the curve of their mix without and with the
    policy. ``flagged`` maps "held_out" and "shifted" to the share of each set beyond the
    threshold."""

    auroc: float
    policy: OutOfDistribution
    policy_model: str | None
    flagged: dict[str, float]
    mix: Curve
    mix_with_policy: Curve
    n_held_out: int
    n_shifted: int

    def to_dict(self) -> dict[str, Any]:
        return {"auroc": self.auroc, "above": self.policy.above,
                "route_to": self.policy.route_to, "policy_model": self.policy_model,
                "flagged": self.flagged, "n_held_out": self.n_held_out,
                "n_shifted": self.n_shifted, "mix": self.mix.to_dict(),
                "mix_with_policy": self.mix_with_policy.to_dict()}


def shifted_report(
    checkpoint: ext.SolvaneCheckpoint,
    stats: DistanceStats,
    held_out: tuple[npt.ArrayLike, npt.ArrayLike],
    shifted: tuple[npt.ArrayLike, npt.ArrayLike],
    *,
    policy: OutOfDistribution | None = None,
    cost_biases: npt.ArrayLike | None = None,
    token_counts: tuple[npt.ArrayLike, npt.ArrayLike] | None = None,
) -> ShiftedReport:
    """The score's AUROC between ``held_out`` and ``shifted`` (each embeddings and scores, as
    ``curve`` takes them) and the curve of both sets together, without and with ``policy``
    (default: beyond the checkpoint's threshold to its best model)."""
    if stats.n_clusters != checkpoint.n_clusters:
        raise InputError(f"describe {stats.n_clusters} clusters, the checkpoint has "
                         f"{checkpoint.n_clusters}", source="distance statistics")
    chosen = policy or OutOfDistribution(above=stats.above, route_to="best")
    held_scores = prompt_quantiles(checkpoint, stats, held_out[0])
    shifted_scores = prompt_quantiles(checkpoint, stats, shifted[0])
    embeddings = np.vstack([np.asarray(held_out[0]), np.asarray(shifted[0])])
    scores = np.vstack([np.asarray(held_out[1]), np.asarray(shifted[1])])
    tokens = None if token_counts is None else np.concatenate(
        [np.asarray(token_counts[0]), np.asarray(token_counts[1])])
    common: dict[str, Any] = {"cost_biases": cost_biases, "token_counts": tokens}
    return ShiftedReport(
        auroc=auroc(held_scores, shifted_scores),
        policy=chosen,
        policy_model=policy_target(chosen, checkpoint),
        flagged={"held_out": float((held_scores > chosen.above).mean()),
                 "shifted": float((shifted_scores > chosen.above).mean())},
        mix=curve(checkpoint, embeddings, scores, **common),
        mix_with_policy=curve(checkpoint, embeddings, scores,
                              out_of_distribution=(stats, chosen), **common),
        n_held_out=len(held_scores),
        n_shifted=len(shifted_scores),
    )


def shifted_text(report: ShiftedReport) -> str:
    """The separation and the two curves' metrics side by side, as ``solvane evaluate``
    prints them after its curve."""
    where = report.policy_model or "the engine's choice (flag only)"
    lines = [
        f"new traffic: {report.n_shifted} shifted prompts beside {report.n_held_out} held out",
        f"auroc of distance_quantile  {report.auroc:.4f}  (0.5: the score cannot tell the "
        "sets apart; 1: every shifted prompt lies farther than every held-out one)",
        f"beyond {report.policy.above:g}: {report.flagged['held_out']:.1%} of held-out, "
        f"{report.flagged['shifted']:.1%} of shifted prompts, routed to {where}",
        "",
        f"{'mix of both':<22}{'without policy':>16}{'with policy':>14}",
    ]
    for key, label in (("auc", "auc"), ("apgr", "apgr"), ("cpt_50", "cpt(50%)"),
                       ("cpt_80", "cpt(80%)"), ("best_share_at_95", "calls at 95% of best")):
        before, after = report.mix.metrics[key], report.mix_with_policy.metrics[key]  # type: ignore[literal-required]
        lines.append(f"{label:<22}{_cell(before):>16}{_cell(after):>14}")
    return "\n".join(lines)


def _cell(value: float | None) -> str:
    return "-" if value is None or not np.isfinite(value) else f"{value:.4f}"
