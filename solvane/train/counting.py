"""Outcome counts and the error rates estimated from them.

Everything here works on counts alone: [`count_outcomes`][solvane.train.count_outcomes]
turns cluster labels and scores into per-cluster, per-model outcome counts and score sums,
counts from separate shards add up with ``+``, and
[`error_rates`][solvane.train.error_rates], [`log_likelihood`][solvane.train.log_likelihood]
and [`choose_prior_strength`][solvane.train.choose_prior_strength] need nothing else. A
distributed run can therefore count on every worker and combine.

Shrinkage: a model's error rate in a cluster is the mean of a Beta posterior whose prior has
the model's overall error rate as its mean and ``prior_strength`` pseudo-outcomes as its
weight, so a cluster with a handful of outcomes does not get a rate of 0 or 1 and a cluster
with none gets the overall rate. The strength is chosen by cross-validated log-likelihood of
held-out outcomes unless given.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Sequence

import numpy as np
import numpy.typing as npt

from solvane.errors import InputError

# Candidate prior strengths, in pseudo-outcomes: from almost raw rates to almost overall rates.
PRIOR_STRENGTHS = tuple(float(s) for s in np.geomspace(0.01, 10_000.0, 49))
CV_FOLDS = 5
# Floor for probabilities in the log-likelihood, so raw rates of exactly 0 or 1 give a large
# finite penalty rather than minus infinity.
PROBABILITY_FLOOR = 1e-9


@dataclasses.dataclass(frozen=True)
class OutcomeCounts:
    """Outcomes per model and cluster: ``counts[j, c]`` outcomes with scores summing to
    ``score_sums[j, c]`` (1 = right), both (m, k) float64. Counts of disjoint prompt sets add."""

    counts: npt.NDArray[np.float64]
    score_sums: npt.NDArray[np.float64]

    @property
    def errors(self) -> npt.NDArray[np.float64]:
        """The summed errors (1 - score) per model and cluster."""
        return self.counts - self.score_sums

    def __add__(self, other: OutcomeCounts) -> OutcomeCounts:
        return OutcomeCounts(self.counts + other.counts, self.score_sums + other.score_sums)

    def __sub__(self, other: OutcomeCounts) -> OutcomeCounts:
        return OutcomeCounts(self.counts - other.counts, self.score_sums - other.score_sums)


def count_outcomes(
    labels: npt.ArrayLike, scores: npt.ArrayLike, n_clusters: int
) -> OutcomeCounts:
    """Counts the outcomes of prompts with cluster ``labels`` (n,) and ``scores`` (n, m).

    NaN scores (pairs not evaluated) are not counted.
    """
    cluster = np.asarray(labels, dtype=np.int64)
    table = np.asarray(scores, dtype=np.float64)
    if table.ndim == 1:
        table = table[:, None]
    if cluster.size and not (0 <= cluster.min() and cluster.max() < n_clusters):
        raise ValueError(f"labels must lie in [0, {n_clusters}), got {cluster.min()} to "
                         f"{cluster.max()}")
    if len(cluster) != len(table):
        raise ValueError(f"{len(cluster)} labels for {len(table)} rows of scores")
    evaluated = ~np.isnan(table)
    values = np.where(evaluated, table, 0.0)
    counts = np.stack([np.bincount(cluster, evaluated[:, j], n_clusters)
                       for j in range(table.shape[1])])
    sums = np.stack([np.bincount(cluster, values[:, j], n_clusters)
                     for j in range(table.shape[1])])
    return OutcomeCounts(counts.astype(np.float64), sums.astype(np.float64))


def merge_counts(parts: Iterable[OutcomeCounts]) -> OutcomeCounts:
    """The counts of all parts together (for example, one part per shard of the prompts)."""
    total: OutcomeCounts | None = None
    for part in parts:
        total = part if total is None else total + part
    if total is None:
        raise ValueError("merge_counts needs at least one part")
    return total


def overall_error_rates(counts: OutcomeCounts) -> npt.NDArray[np.float64]:
    """Each model's error rate over all clusters, (m,), with half a pseudo-outcome each way so
    a model that was always right (or always wrong) still gets a rate strictly inside (0, 1)."""
    rates: npt.NDArray[np.float64] = (counts.errors.sum(axis=1) + 0.5) / (
        counts.counts.sum(axis=1) + 1.0
    )
    return rates


def error_rates(counts: OutcomeCounts, prior_strength: float) -> npt.NDArray[np.float64]:
    """Per-cluster error rates (m, k): the posterior mean under a Beta prior with the model's
    overall error rate as mean and ``prior_strength`` pseudo-outcomes as weight.

    Strength 0 gives the raw rates, except in clusters without outcomes, which always get the
    model's overall rate.
    """
    if not np.isfinite(prior_strength) or prior_strength < 0:
        raise ValueError(f"prior_strength must be finite and >= 0, got {prior_strength}")
    overall = overall_error_rates(counts)[:, None]
    denominator = counts.counts + prior_strength
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = (counts.errors + prior_strength * overall) / denominator
    return np.where(denominator > 0, rates, np.broadcast_to(overall, rates.shape))


def log_likelihood(rates: npt.ArrayLike, counts: OutcomeCounts) -> float:
    """Log-likelihood of the counted outcomes under per-cluster error rates (m, k).

    A score s counts as s successes and 1 - s failures (Bernoulli for 0/1 scores).
    """
    r = np.clip(np.asarray(rates, dtype=np.float64), PROBABILITY_FLOOR, 1 - PROBABILITY_FLOOR)
    return float((counts.score_sums * np.log1p(-r) + counts.errors * np.log(r)).sum())


def choose_prior_strength(
    folds: Sequence[OutcomeCounts], candidates: Sequence[float] = PRIOR_STRENGTHS
) -> float:
    """The candidate strength with the best log-likelihood of each fold's outcomes under rates
    estimated from the other folds. ``folds`` are the counts of disjoint sets of prompts."""
    if len(folds) < 2:
        raise ValueError("choose_prior_strength needs at least two folds")
    total = merge_counts(folds)
    scores = [
        sum(log_likelihood(error_rates(total - fold, strength), fold) for fold in folds)
        for strength in candidates
    ]
    return float(candidates[int(np.argmax(scores))])


def fold_counts(
    labels: npt.ArrayLike, scores: npt.ArrayLike, n_clusters: int, *, random_state: int = 0,
    n_folds: int = CV_FOLDS,
) -> list[OutcomeCounts]:
    """Outcome counts of ``n_folds`` random disjoint sets of prompts (fewer when there are fewer
    prompts), every prompt in exactly one."""
    cluster = np.asarray(labels)
    table = np.asarray(scores, dtype=np.float64)
    n_folds = min(n_folds, len(cluster))
    fold = np.random.default_rng(random_state).permutation(len(cluster)) % n_folds
    return [count_outcomes(cluster[fold == f], table[fold == f], n_clusters)
            for f in range(n_folds)]


def shrunk_error_rates(
    labels: npt.ArrayLike, scores: npt.ArrayLike, n_clusters: int, *,
    prior_strength: float | None = None, random_state: int = 0,
) -> tuple[npt.NDArray[np.float64], float]:
    """Error rates (m, k) from labelled outcomes and the prior strength used (chosen by
    cross-validated held-out log-likelihood when None)."""
    counts, strength = counts_and_prior_strength(labels, scores, n_clusters,
                                                 prior_strength=prior_strength,
                                                 random_state=random_state)
    return error_rates(counts, strength), strength


def counts_and_prior_strength(
    labels: npt.ArrayLike, scores: npt.ArrayLike, n_clusters: int, *,
    prior_strength: float | None = None, random_state: int = 0,
) -> tuple[OutcomeCounts, float]:
    """The outcome counts of labelled outcomes and the prior strength to shrink them with
    (chosen by cross-validated held-out log-likelihood when None): what
    [`shrunk_error_rates`][solvane.train.shrunk_error_rates] derives its rates from, and what
    a checkpoint keeps so that later outcomes can be added to them."""
    if prior_strength is not None and not (np.isfinite(prior_strength) and prior_strength >= 0):
        raise InputError(f"must be finite and >= 0, got {prior_strength}", source="prior_strength")
    if prior_strength is None:
        folds = fold_counts(labels, scores, n_clusters, random_state=random_state)
        if len(folds) < 2:
            raise InputError("choosing prior_strength needs at least two prompts; give one",
                             source="prior_strength")
        prior_strength = choose_prior_strength(folds)
        counts = merge_counts(folds)
    else:
        counts = count_outcomes(labels, scores, n_clusters)
    return counts, float(prior_strength)


def outcome_log_likelihoods(
    rates: npt.ArrayLike, labels: npt.ArrayLike, scores: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """The log-likelihood of every evaluated outcome, prompt by prompt and model by model,
    under per-cluster error rates (m, k) for prompts with cluster ``labels``."""
    table = np.asarray(scores, dtype=np.float64)
    r = np.clip(np.asarray(rates, dtype=np.float64)[:, np.asarray(labels)].T,
                PROBABILITY_FLOOR, 1 - PROBABILITY_FLOOR)
    evaluated = ~np.isnan(table)
    s = table[evaluated]
    return np.asarray(s * np.log1p(-r[evaluated]) + (1 - s) * np.log(r[evaluated]))
