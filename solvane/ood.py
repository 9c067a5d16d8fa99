"""How unlike the training prompts a prompt is, and what to do with prompts beyond a threshold.

Training keeps the distribution of its held-out prompts' distances to their nearest center
(``DistanceStats``, the checkpoint's ``distance_stats`` section). A routed prompt's distance
(the engine's ``cluster_distance``: Euclidean, after the checkpoint's normalisation) is placed
in that distribution: ``distance_quantile`` is the share of held-out prompts that lay nearer
to their center, 0 to 1. A prompt beyond ``OutOfDistribution.above`` is flagged, and the
policy may send it to a named model or to the checkpoint's best model instead of the one its
cluster would choose. ``Router`` and the gateway share these functions, so a prompt gets the
same score and the same decision through either.

Held-out, not training, prompts: centers are fitted to their training prompts, which lie
nearer to them than any new prompt does, so a threshold from training distances would flag
ordinary new traffic.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.errors import InputError
from solvane.sections import DISTANCE_STATS_KEY

# Where the distribution is sampled: every percent, and finer in the upper tail where
# thresholds are set. Linear interpolation between them maps a distance to a quantile.
QUANTILE_LEVELS: tuple[float, ...] = (
    *(i / 100 for i in range(100)), 0.995, 0.999, 1.0)
DEFAULT_ABOVE = 0.95
# "best": the model with the lowest overall error rate in the checkpoint.
BEST = "best"


@dataclasses.dataclass(frozen=True)
class Distribution:
    """Distances at ``QUANTILE_LEVELS`` of ``count`` held-out prompts (None when count is 0)."""

    count: int
    quantiles: tuple[float, ...] | None

    def to_document(self) -> dict[str, Any]:
        return {"count": self.count,
                "quantiles": None if self.quantiles is None else list(self.quantiles)}


@dataclasses.dataclass(frozen=True)
class DistanceStats:
    """The held-out prompts' distances to their nearest center, overall and per cluster.

    ``levels`` are the quantile levels the distances are given at (0 and 1 included: the
    nearest and the farthest held-out prompt); ``clusters[c]`` is cluster c's own
    distribution (count 0 and no quantiles where no held-out prompt fell in it).
    ``above``: the checkpoint's threshold, the quantile beyond which a prompt is flagged
    when the caller gives none.
    """

    levels: tuple[float, ...]
    overall: Distribution
    clusters: tuple[Distribution, ...]
    above: float = DEFAULT_ABOVE

    @property
    def n_clusters(self) -> int:
        return len(self.clusters)

    def to_document(self) -> dict[str, Any]:
        """The section as plain JSON values."""
        return {"metric": "euclidean", "levels": list(self.levels), "above": self.above,
                "overall": self.overall.to_document(),
                "clusters": [c.to_document() for c in self.clusters]}

    @classmethod
    def from_document(cls, document: Any, *, source: str = DISTANCE_STATS_KEY) -> DistanceStats:
        """Reads and checks a section; anything malformed is an InputError naming it."""
        try:
            return _from_document(document)
        except (KeyError, TypeError, ValueError) as error:
            raise InputError(f"not usable distance statistics: {error}", source=source) from None

    def with_clusters_appended(self, n_new: int) -> DistanceStats:
        """New clusters have no held-out prompts yet: empty until the statistics are
        recomputed."""
        empty = (Distribution(0, None),) * n_new
        return dataclasses.replace(self, clusters=self.clusters + empty)


def _from_document(document: Any) -> DistanceStats:
    if not isinstance(document, Mapping):
        raise TypeError("must be an object")
    if document.get("metric", "euclidean") != "euclidean":
        raise ValueError(f"metric must be 'euclidean', got {document.get('metric')!r}")
    levels = tuple(float(v) for v in document["levels"])
    if (len(levels) < 2 or levels[0] != 0.0 or levels[-1] != 1.0
            or any(b <= a for a, b in zip(levels, levels[1:]))):
        raise ValueError("levels must rise from 0 to 1")
    above = float(document.get("above", DEFAULT_ABOVE))
    if not 0.0 <= above <= 1.0:
        raise ValueError(f"above must be in [0, 1], got {above}")

    def distribution(part: Any, where: str) -> Distribution:
        count = part["count"]
        if not isinstance(count, int) or isinstance(count, bool) or count < 0:
            raise ValueError(f"{where}: count must be an integer >= 0, got {count!r}")
        values = part["quantiles"]
        if values is None:
            if count:
                raise ValueError(f"{where}: {count} prompts but no quantiles")
            return Distribution(0, None)
        quantiles = tuple(float(v) for v in values)
        if len(quantiles) != len(levels):
            raise ValueError(f"{where}: {len(quantiles)} quantiles for {len(levels)} levels")
        if not all(math.isfinite(q) and q >= 0 for q in quantiles) or any(
                b < a for a, b in zip(quantiles, quantiles[1:])):
            raise ValueError(f"{where}: quantiles must be finite, >= 0 and non-decreasing")
        return Distribution(count, quantiles)

    overall = distribution(document["overall"], "overall")
    clusters = tuple(distribution(part, f"cluster {c}")
                     for c, part in enumerate(document["clusters"]))
    return DistanceStats(levels, overall, clusters, above)


def checked_stats_document(doc: Any, n_clusters: int) -> Any:
    """The section's document if it is usable for a checkpoint of ``n_clusters`` clusters;
    raises ValueError saying why not."""
    try:
        stats = _from_document(doc)
    except (KeyError, TypeError) as error:
        raise ValueError(f"not usable distance statistics: {error!r}") from None
    if stats.n_clusters != n_clusters:
        raise ValueError(f"describes {stats.n_clusters} clusters, the checkpoint has "
                         f"{n_clusters}")
    return doc


def stats_from_sections(sections: Mapping[str, Any], *, source: str) -> DistanceStats | None:
    """The ``distance_stats`` section of a checkpoint file, or None when it has none."""
    if DISTANCE_STATS_KEY not in sections:
        return None
    return DistanceStats.from_document(sections[DISTANCE_STATS_KEY],
                                       source=f"{source}: {DISTANCE_STATS_KEY}")


def distance_stats_from(
    distances: npt.ArrayLike, cluster_ids: npt.ArrayLike, n_clusters: int,
    *, above: float = DEFAULT_ABOVE,
) -> DistanceStats:
    """The statistics of held-out prompts' ``distances`` to their nearest center (the
    engine's ``cluster_distance``), each in cluster ``cluster_ids[i]`` of ``n_clusters``."""
    values = np.asarray(distances, dtype=np.float64).reshape(-1)
    labels = np.asarray(cluster_ids, dtype=np.int64).reshape(-1)
    if values.shape != labels.shape:
        raise ValueError(f"{len(values)} distances for {len(labels)} cluster ids")
    if labels.size and (labels.min() < 0 or labels.max() >= n_clusters):
        raise ValueError(f"cluster ids must be in [0, {n_clusters})")
    levels = np.asarray(QUANTILE_LEVELS)

    def distribution(part: npt.NDArray[np.float64]) -> Distribution:
        if not part.size:
            return Distribution(0, None)
        return Distribution(int(part.size), tuple(float(q) for q in np.quantile(part, levels)))

    return DistanceStats(QUANTILE_LEVELS, distribution(values),
                         tuple(distribution(values[labels == c]) for c in range(n_clusters)),
                         above)


def distance_quantile(
    stats: DistanceStats, cluster_id: int, distance: float, *, per_cluster: bool = False,
) -> float:
    """Where ``distance`` falls among the held-out prompts' distances: 0 at or below the
    nearest, 1 at or beyond the farthest, interpolated between the recorded quantiles.

    Overall by default: on public benchmark outcomes one threshold over all held-out
    prompts separated new traffic better than each cluster's own. ``per_cluster`` uses the
    prompt's cluster where held-out prompts fell in it, else the overall distribution.
    """
    part = stats.overall
    if per_cluster and 0 <= cluster_id < stats.n_clusters and stats.clusters[cluster_id].count:
        part = stats.clusters[cluster_id]
    if part.quantiles is None:
        raise ValueError("the distance statistics hold no held-out prompt")
    quantiles = np.asarray(part.quantiles)
    if not math.isfinite(distance):
        return 1.0
    # Equal quantiles (ties among the distances) give the highest level of the tie, so a
    # prompt exactly as far as a tied run of held-out prompts counts as beyond all of them.
    upper = int(np.searchsorted(quantiles, distance, side="right"))
    if upper == 0:
        return 0.0
    if upper == len(quantiles):
        return 1.0
    low, high = quantiles[upper - 1], quantiles[upper]
    share = (distance - low) / (high - low)
    return float(stats.levels[upper - 1] + share * (stats.levels[upper] - stats.levels[upper - 1]))


@dataclasses.dataclass(frozen=True)
class OutOfDistribution:
    """What to do with a prompt beyond the ``above`` quantile of held-out distances.

    ``route_to``: a model id of the checkpoint (route there), ``"best"`` (the checkpoint's
    model with the lowest overall error rate) or None (only flag it). A model the caller's
    filter leaves out is never chosen: the engine's choice stands, flagged.
    """

    above: float = DEFAULT_ABOVE
    route_to: str | None = None

    def __post_init__(self) -> None:
        if not (isinstance(self.above, (int, float)) and 0.0 <= self.above <= 1.0):
            raise ValueError(f"above must be a number in [0, 1], got {self.above!r}")
        if self.route_to is not None and (not isinstance(self.route_to, str)
                                          or not self.route_to):
            raise ValueError(f"route_to must be a model id, 'best' or None, got "
                             f"{self.route_to!r}")


def best_model(checkpoint: ext.SolvaneCheckpoint, models: Sequence[str] = ()) -> str:
    """The model with the lowest overall error rate (clusters weighted by their training
    prompts where the checkpoint records them), among ``models`` when given."""
    recorded = checkpoint.metrics.cluster_sizes
    sizes = np.asarray([] if recorded is None else list(recorded), dtype=np.float64)
    weights = sizes if sizes.size == checkpoint.n_clusters and sizes.sum() > 0 \
        else np.ones(checkpoint.n_clusters)
    allowed = set(models)
    rated = [(float(np.dot(m.error_rates, weights) / weights.sum()), position, m.model_id)
             for position, m in enumerate(checkpoint.models)
             if not allowed or m.model_id in allowed]
    if not rated:
        raise ValueError("no model to choose from")
    # The earlier model of equals, as the engine breaks ties.
    return min(rated)[2]


def check_policy(policy: OutOfDistribution, checkpoint: ext.SolvaneCheckpoint) -> None:
    """Refuses a ``route_to`` that names no model of the checkpoint."""
    from solvane.checks import unknown_model_message

    ids = [m.model_id for m in checkpoint.models]
    if policy.route_to is not None and policy.route_to != BEST and policy.route_to not in ids:
        raise ValueError(unknown_model_message(policy.route_to, ids))


def policy_target(
    policy: OutOfDistribution, checkpoint: ext.SolvaneCheckpoint, models: Sequence[str] = (),
) -> str | None:
    """The model a flagged prompt goes to under the caller's filter ``models``, or None when
    the policy only flags or its model is filtered out."""
    if policy.route_to is None:
        return None
    if policy.route_to == BEST:
        return best_model(checkpoint, models)
    return policy.route_to if not models or policy.route_to in models else None


def reranked(ranking: Sequence[str], target: str | None) -> list[str]:
    """The engine's ranking (selected model first) with ``target`` moved to the front; the
    others keep their order. Unchanged when ``target`` is None or not ranked."""
    order = list(ranking)
    if target is None or target not in order:
        return order
    return [target, *(m for m in order if m != target)]


@dataclasses.dataclass(frozen=True)
class Scored:
    """One routed prompt's score and the ranking the policy leaves: ``distance_quantile`` and
    ``out_of_distribution`` are None without statistics; ``rerouted`` says the policy moved
    another model to the front."""

    distance_quantile: float | None
    out_of_distribution: bool | None
    ranking: list[str]
    rerouted: bool


def score_route(
    stats: DistanceStats | None, cluster_id: int, distance: float, ranking: Sequence[str],
    *, above: float | None = None, target: str | None = None,
) -> Scored:
    """The score of a prompt the engine placed in ``cluster_id`` at ``distance``, flagged
    beyond ``above`` (default: the checkpoint's threshold); a flagged prompt's ranking has
    ``target`` (see ``policy_target``) first."""
    if stats is None:
        return Scored(None, None, list(ranking), False)
    quantile = distance_quantile(stats, cluster_id, distance)
    flagged = quantile > (stats.above if above is None else above)
    order = reranked(ranking, target) if flagged else list(ranking)
    return Scored(quantile, flagged, order, order[:1] != list(ranking[:1]))
