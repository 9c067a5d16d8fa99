"""The outcome counts a checkpoint keeps beside its error rates, so new outcomes can be added.

A trained checkpoint's ``outcome_counts`` section holds, per model and cluster, the number of
outcomes and their score sum, and per model the prior it was shrunk with (the strength in
pseudo-outcomes and the prior error rate, the model's overall rate at training). Adding
outcomes to the counts and shrinking with the same prior gives the rates training would have
given with those outcomes counted too, and leaves every cluster without new outcomes exactly
as it was.

A checkpoint without counts (trained before they were kept, on a Dask cluster, or edited by
another tool) gets pseudo-counts: each cluster's rate is taken as if it had come from as many
outcomes as the cluster had training prompts (``metrics.cluster_sizes``, at least one), or
``PSEUDO_COUNT`` outcomes where the checkpoint records no sizes, with no further prior. The
same holds for a model whose row has no counts (added without them).
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext
from solvane.sections import OUTCOME_COUNTS_KEY, SectionedCheckpoint
from solvane.train.counting import OutcomeCounts, overall_error_rates

# Outcomes a cluster's rate stands for when the checkpoint records neither counts nor sizes.
PSEUDO_COUNT = 20.0


@dataclasses.dataclass(frozen=True)
class CheckpointCounts:
    """Counts (m, k) with each model's prior: strengths (m,) and prior error rates (m,).

    ``is_pseudo[j]`` says model j's counts were derived from its rates, not kept from training.
    """

    outcomes: OutcomeCounts
    prior_strengths: npt.NDArray[np.float64]
    prior_error_rates: npt.NDArray[np.float64]
    is_pseudo: npt.NDArray[np.bool_]

    def error_rates(self) -> npt.NDArray[np.float64]:
        """The error rates (m, k) these counts give under their priors."""
        return shrunk_with_prior(self.outcomes, self.prior_strengths, self.prior_error_rates)

    def plus(self, added: OutcomeCounts) -> CheckpointCounts:
        """These counts with ``added`` (same models; as many clusters or fewer) added; new
        clusters beyond the present ones take the added counts alone."""
        k = self.outcomes.counts.shape[1]
        n_new = added.counts.shape[1] - k
        grown = self.outcomes
        if n_new > 0:
            zeros = np.zeros((grown.counts.shape[0], n_new))
            grown = OutcomeCounts(np.hstack([grown.counts, zeros]),
                                  np.hstack([grown.score_sums, zeros]))
        return dataclasses.replace(self, outcomes=grown + added)

    def to_section(self) -> dict[str, Any]:
        """The ``outcome_counts`` section document of these counts."""
        return {
            "counts": self.outcomes.counts.tolist(),
            "score_sums": self.outcomes.score_sums.tolist(),
            "prior_strengths": [float(s) for s in self.prior_strengths],
            "prior_error_rates": [float(r) for r in self.prior_error_rates],
        }


def shrunk_with_prior(
    counts: OutcomeCounts, strengths: npt.ArrayLike, prior_error_rates: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """Per-cluster error rates (m, k): the Beta posterior mean with each model's prior error
    rate as mean and its strength as weight; a cluster with neither gets the prior rate."""
    strength = np.asarray(strengths, dtype=np.float64)[:, None]
    prior = np.asarray(prior_error_rates, dtype=np.float64)[:, None]
    denominator = counts.counts + strength
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = (counts.errors + strength * prior) / denominator
    return np.where(denominator > 0, rates, np.broadcast_to(prior, rates.shape))


def trained_counts(counts: OutcomeCounts, prior_strength: float) -> CheckpointCounts:
    """The counts training shrank with ``prior_strength`` toward each model's overall rate."""
    m = counts.counts.shape[0]
    return CheckpointCounts(counts, np.full(m, float(prior_strength)),
                            overall_error_rates(counts), np.zeros(m, dtype=bool))


def checkpoint_counts(sectioned: SectionedCheckpoint) -> CheckpointCounts:
    """The checkpoint's kept counts, or pseudo-counts from its rates where it has none."""
    checkpoint = sectioned.checkpoint
    rates = np.array([m.error_rates for m in checkpoint.models], dtype=np.float64)
    pseudo_n = np.broadcast_to(pseudo_cluster_counts(checkpoint), rates.shape)
    doc = sectioned.sections.get(OUTCOME_COUNTS_KEY)
    if doc is None:
        m = len(rates)
        return CheckpointCounts(OutcomeCounts(pseudo_n.copy(), pseudo_n * (1 - rates)),
                                np.zeros(m), overall_rates_of(rates, pseudo_n),
                                np.ones(m, dtype=bool))
    counts = np.array(doc["counts"], dtype=np.float64)
    sums = np.array(doc["score_sums"], dtype=np.float64)
    is_pseudo = np.array([s is None for s in doc["prior_strengths"]], dtype=bool)
    strengths = np.array([0.0 if s is None else s for s in doc["prior_strengths"]])
    priors = np.array([0.5 if r is None else r for r in doc["prior_error_rates"]])
    if is_pseudo.any():
        counts[is_pseudo] = pseudo_n[is_pseudo]
        sums[is_pseudo] = pseudo_n[is_pseudo] * (1 - rates[is_pseudo])
        priors[is_pseudo] = overall_rates_of(rates[is_pseudo], pseudo_n[is_pseudo])
    return CheckpointCounts(OutcomeCounts(counts, sums), strengths, priors, is_pseudo)


def pseudo_cluster_counts(checkpoint: ext.SolvaneCheckpoint) -> npt.NDArray[np.float64]:
    """The outcomes (k,) each cluster's rates are taken to stand for without kept counts."""
    sizes = checkpoint.metrics.cluster_sizes
    if sizes is None or len(sizes) != checkpoint.n_clusters:
        return np.full(checkpoint.n_clusters, PSEUDO_COUNT)
    return np.maximum(np.asarray(sizes, dtype=np.float64), 1.0)


def overall_rates_of(
    rates: npt.NDArray[np.float64], counts: npt.NDArray[np.float64]
) -> npt.NDArray[np.float64]:
    """Each model's rate over all clusters, weighted by the clusters' counts."""
    return np.asarray((rates * counts).sum(axis=1) / np.maximum(counts.sum(axis=1), 1e-12))
