"""How good would a checkpoint have been on the logged traffic? Off-policy estimates from the
logged propensities, for the old and the candidate checkpoint at several cost biases.

A checkpoint at a cost bias routes every prompt of a cluster to one model. Its quality on the
logged decisions is estimated doubly robustly: the old checkpoint's success rate for the
chosen model in the decision's cluster, corrected by the inverse-propensity-weighted residual
of the decisions where the logged model is the chosen one. The correction is self-normalised
(the residuals' weighted mean, not their weighted sum over the decision count): the plain sum
overshoots when a stratum's weights add up to more than its decisions, up to a quality above
1, while the weighted mean of scores in [0, 1] stays in [0, 1] and is consistent wherever the
chosen model was observed; where it never was (no exploration), the estimate is the old
checkpoint's belief, and the report says how many clusters that concerns.
Everything needed is a sum per stratum (decisions with the same old cluster and, with new
clusters, the same new cluster) and logged model, so the estimate comes from the counts.

The cost is the mean blended price (USD per 1M tokens) of the chosen models: known for every
policy, no estimate needed. What a bias trades is quality against price: a checkpoint is
judged at a bias by its quality less the cost weight times the normalised price of its
choices (the engine's own score, averaged over the traffic; quality alone at cost_bias 0).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext


@dataclasses.dataclass(frozen=True)
class Strata:
    """Logged decisions with feedback, grouped: stratum s has ``decisions[s]`` decisions of old
    cluster ``old_cluster[s]``, assigned to ``new_cluster[s]`` by the candidate; per logged
    model j, ``weights[s, j]`` (clipped inverse propensities) and ``weighted_successes[s, j]``."""

    old_cluster: npt.NDArray[np.int64]
    new_cluster: npt.NDArray[np.int64]
    decisions: npt.NDArray[np.float64]
    weights: npt.NDArray[np.float64]
    weighted_successes: npt.NDArray[np.float64]

    @classmethod
    def of_clusters(cls, decisions: npt.ArrayLike, weights: npt.ArrayLike,
                    weighted_successes: npt.ArrayLike) -> Strata:
        """One stratum per cluster (k,), from per model and cluster (m, k) sums."""
        n = np.asarray(decisions, dtype=np.float64)
        clusters = np.arange(len(n))
        return cls(clusters, clusters.copy(), n, np.asarray(weights, dtype=np.float64).T.copy(),
                   np.asarray(weighted_successes, dtype=np.float64).T.copy())


@dataclasses.dataclass(frozen=True)
class PolicyEstimate:
    """The old and the candidate checkpoint at one cost bias on the logged traffic: estimated
    quality (mean score), mean cost, and the clusters where the candidate's choice changed
    to or from a model the feedback never observed there (its estimate is the old belief)."""

    cost_bias: float
    old_quality: float
    new_quality: float
    old_cost: float
    new_cost: float
    unsupported_changes: int
    # What the engine minimises at this bias besides the error rate: the cost weight and the
    # mean normalised price of the chosen models.
    cost_weight: float = 0.0
    old_normalised_price: float = 0.0
    new_normalised_price: float = 0.0

    @property
    def old_objective(self) -> float:
        """Quality less the cost weight times the normalised price: what routing at this bias
        trades (the engine's score, negated, averaged over the traffic)."""
        return self.old_quality - self.cost_weight * self.old_normalised_price

    @property
    def new_objective(self) -> float:
        return self.new_quality - self.cost_weight * self.new_normalised_price


def winners(checkpoint: ext.SolvaneCheckpoint, cost_bias: float) -> npt.NDArray[np.int64]:
    """The index of the model each cluster routes to at ``cost_bias``."""
    from solvane.evaluate.breakpoints import cluster_winners

    ids = [m.model_id for m in checkpoint.models]
    return np.array([ids.index(w) for w in cluster_winners(checkpoint, cost_bias)],
                    dtype=np.int64)


def policy_quality(strata: Strata, choice: npt.NDArray[np.int64],
                   cluster_of: npt.NDArray[np.int64],
                   old_success: npt.NDArray[np.float64]) -> float:
    """The self-normalised doubly robust quality of routing each stratum to
    ``choice[cluster_of[s]]``, with the old checkpoint's success rates (m, k) as the outcome
    model: in [0, 1] for scores and success rates in [0, 1]."""
    total = strata.decisions.sum()
    if total == 0:
        return float("nan")
    rows = np.arange(len(strata.decisions))
    chosen = choice[cluster_of]
    belief = old_success[chosen, strata.old_cluster]
    weight = strata.weights[rows, chosen]
    observed = weight > 0
    # belief + sum(w * (score - belief)) / sum(w), which is sum(w * score) / sum(w).
    mean = np.divide(strata.weighted_successes[rows, chosen], weight,
                     out=belief.copy(), where=observed)
    return float((strata.decisions * mean).sum() / total)


def policy_cost(strata: Strata, choice: npt.NDArray[np.int64],
                cluster_of: npt.NDArray[np.int64], prices: npt.NDArray[np.float64]) -> float:
    total = strata.decisions.sum()
    return float((strata.decisions * prices[choice[cluster_of]]).sum() / max(total, 1e-12))


def compare(
    old: ext.SolvaneCheckpoint, new: ext.SolvaneCheckpoint, strata: Strata,
    biases: Sequence[float],
) -> list[PolicyEstimate]:
    """The old and the candidate checkpoint estimated on the logged traffic at each bias.

    The candidate has the old checkpoint's models in the same order (and possibly more
    clusters, which the strata's ``new_cluster`` assign)."""
    old_success = 1.0 - np.array([m.error_rates for m in old.models], dtype=np.float64)
    prices = np.array([m.cost_per_1m_tokens() for m in old.models], dtype=np.float64)
    spread = prices.max() - prices.min()
    normalised = (prices - prices.min()) / spread if spread > 0 else np.zeros_like(prices)
    low, high = old.routing.cost_bias_min, old.routing.cost_bias_max
    estimates = []
    for bias in biases:
        before, after = winners(old, bias), winners(new, bias)
        changed = before[strata.old_cluster] != after[strata.new_cluster]
        rows = np.arange(len(strata.decisions))
        unseen = ((strata.weights[rows, before[strata.old_cluster]] == 0)
                  | (strata.weights[rows, after[strata.new_cluster]] == 0))
        unsupported = len(set(strata.old_cluster[changed & unseen & (strata.decisions > 0)]))
        estimates.append(PolicyEstimate(
            float(bias),
            policy_quality(strata, before, strata.old_cluster, old_success),
            policy_quality(strata, after, strata.new_cluster, old_success),
            policy_cost(strata, before, strata.old_cluster, prices),
            policy_cost(strata, after, strata.new_cluster, prices),
            unsupported,
            low + (high - low) * float(bias),
            policy_cost(strata, before, strata.old_cluster, normalised),
            policy_cost(strata, after, strata.new_cluster, normalised),
        ))
    return estimates


def single_model_qualities(strata: Strata, old: ext.SolvaneCheckpoint) -> npt.NDArray[np.float64]:
    """Each model's estimated quality had it answered every logged decision."""
    old_success = 1.0 - np.array([m.error_rates for m in old.models], dtype=np.float64)
    k = old.n_clusters
    return np.array([policy_quality(strata, np.full(k, j), strata.old_cluster, old_success)
                     for j in range(len(old.models))])
