"""The distances of held-out prompts to their nearest center, recorded when training.

A new prompt lies farther from the centers than the prompts they were fitted to, so the
distances that tell ordinary traffic from unusual traffic are those of prompts the centers
never saw: the held-out share of ``held_out_split`` (the rows that choosing the cluster count
holds out), measured against centers fitted the same way on the other rows. Each distance is
the engine's own ``cluster_distance``; each prompt counts in the final checkpoint's cluster
it is routed to.
"""

from __future__ import annotations

import numpy as np

import solvane_core_ext as ext
from solvane.checkpoints import Model, build_checkpoint, engine_for
from solvane.ood import DistanceStats, distance_stats_from
from solvane.tables import FloatArray
from solvane.train.cluster_count import held_out_split
from solvane.train.clustering import cluster


def engine_distances(
    checkpoint: ext.SolvaneCheckpoint, points: FloatArray
) -> tuple[np.ndarray, np.ndarray]:
    """(cluster ids, distances) of already normalised points, as the engine routes them."""
    engine = engine_for(checkpoint)
    rows = np.ascontiguousarray(points, dtype=engine.dtype)
    columns = engine.route_batch_arrays(rows)
    return (np.asarray(columns["cluster_id"], dtype=np.int64),
            np.asarray(columns["cluster_distance"], dtype=np.float64))


def held_out_distance_stats(
    points: FloatArray, checkpoint: ext.SolvaneCheckpoint, *, random_state: int,
    algorithm: str, n_init: int | None, max_iter: int, normalization: str,
) -> DistanceStats | None:
    """Statistics of the held-out rows of ``points`` (normalised as for training) against
    centers fitted as ``checkpoint``'s were, on the other rows; None when those rows are
    fewer than the clusters."""
    kept, held = held_out_split(len(points), random_state)
    k = checkpoint.n_clusters
    if len(kept) < k:
        return None
    fitted = cluster(points[kept], k, random_state=random_state, algorithm=algorithm,
                     n_init=n_init, max_iter=max_iter, normalization=normalization)
    # Only the centers matter for distances; one placeholder model makes it routable.
    probe = build_checkpoint(fitted.centers, np.zeros((1, k)), [Model("held-out", 0.0, 0.0)],
                             dtype=checkpoint.dtype)
    _, distances = engine_distances(probe, points[held])
    clusters, _ = engine_distances(checkpoint, points[held])
    return distance_stats_from(distances, clusters, k)


def with_distances_added(
    stats: DistanceStats, checkpoint: ext.SolvaneCheckpoint, points: FloatArray
) -> DistanceStats:
    """``stats`` with the distances of ``points`` (normalised as for training, held out from
    fitting the centers they are measured against) to their nearest center of ``checkpoint``,
    overall and in the cluster each is routed to; ``stats`` may describe fewer clusters (the
    first ones of ``checkpoint``).

    The recorded prompts are gone, only their quantiles kept: each recorded cluster counts as
    ``count`` distances read off its quantiles (exact where each i / (count - 1) is a level,
    within the interpolation between levels otherwise), placed in the cluster they were
    recorded in and as far as they were recorded.
    Centers added since can only lie nearer some of them, so those figures may overstate
    their distances, never understate them.
    """
    clusters, distances = engine_distances(checkpoint, points)
    levels = np.asarray(stats.levels)
    recorded = [np.interp(np.linspace(0.0, 1.0, part.count), levels, part.quantiles)
                for part in stats.clusters if part.quantiles is not None]
    labels = [np.full(part.count, c) for c, part in enumerate(stats.clusters)
              if part.quantiles is not None]
    return distance_stats_from(np.concatenate([*recorded, distances]),
                               np.concatenate([*labels, clusters]), checkpoint.n_clusters,
                               above=stats.above)
