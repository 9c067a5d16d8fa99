"""Clustering the prompt embeddings: k-means over the normalised points, the nearest center
of a point, and the silhouette of the result."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import numpy.typing as npt

from solvane.checkpoints import ClusteringInfo
from solvane.normalization import normalize
from solvane.progress import progress
from solvane.tables import FloatArray, as_float_matrix
from solvane.tables.columns import check_directions

# The silhouette is computed on at most this many prompts (a fixed random sample beyond it):
# its cost grows with the square of the sample.
SILHOUETTE_SAMPLE = 10_000
# Rows of the sample whose distances are held at once (1024 x 10,000 float64: 80 MB).
SILHOUETTE_BLOCK = 1024
# Above this many prompts, mini-batch k-means: full Lloyd passes over every prompt and center
# at every iteration and restart cost minutes on large logs.
LLOYD_MAX_PROMPTS = 20_000
MINIBATCH_SIZE = 4096
MINIBATCH_SEED_SAMPLE = 3 * MINIBATCH_SIZE
# Relative difference of inertia below which two restarts count as equally good.
INERTIA_TOLERANCE = 1e-6


def training_points(embeddings: npt.ArrayLike, normalization: str, dtype: str) -> FloatArray:
    """Embeddings normalised as routing will normalise them, in ``dtype``.

    An all-zero embedding is refused under "l2": it has no direction, and routing would leave
    it at the origin rather than on the unit sphere with the others.
    """
    matrix = as_float_matrix(embeddings)
    if normalization == "l2":
        check_directions(matrix, "embeddings", first_row=0)
    points: FloatArray = normalize(matrix, normalization, dtype)
    return points


@dataclasses.dataclass(frozen=True)
class Clustering:
    """The result of k-means: centers (k, d), the label of every prompt and the inertia."""

    centers: npt.NDArray[np.float64]
    labels: npt.NDArray[np.int64]
    inertia: float
    info: ClusteringInfo

    def predict(self, points: FloatArray) -> npt.NDArray[np.int64]:
        """The nearest center of each point (Euclidean)."""
        return nearest_centers(points, self.centers)[0]


def nearest_centers(
    points: FloatArray, centers: FloatArray
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The nearest center of each point and the Euclidean distance to it, in blocks of rows."""
    from sklearn.metrics import pairwise_distances_argmin_min

    labels, distances = pairwise_distances_argmin_min(points, centers.astype(points.dtype))
    return np.asarray(labels, dtype=np.int64), np.asarray(distances, dtype=np.float64)


def cluster(
    points: FloatArray, n_clusters: int, *, random_state: int = 0,
    algorithm: str = "auto", n_init: int | None = None, max_iter: int = 300,
    normalization: str = "l2", show_progress: bool = False,
) -> Clustering:
    """k-means with k-means++ initialisation, keeping the best of ``n_init`` restarts.

    ``algorithm``: "lloyd" (full k-means), "minibatch" (mini-batch k-means, for large n) or
    "auto" (Lloyd up to LLOYD_MAX_PROMPTS prompts). ``n_init`` defaults to 10 for Lloyd and
    3 for mini-batch.
    """
    from sklearn.cluster import KMeans, MiniBatchKMeans, kmeans_plusplus
    from threadpoolctl import threadpool_limits

    if algorithm == "auto":
        algorithm = "lloyd" if len(points) <= LLOYD_MAX_PROMPTS else "minibatch"
    if algorithm not in ("lloyd", "minibatch"):
        raise ValueError(f"algorithm must be 'auto', 'lloyd' or 'minibatch', got {algorithm!r}")
    if n_init is None:
        n_init = 10 if algorithm == "lloyd" else 3
    rng = np.random.default_rng(random_state)
    best: Any = None
    for _ in progress(range(n_init), f"k-means, {n_clusters} clusters", enabled=show_progress):
        seed = int(rng.integers(0, 2**31 - 1))
        # Mini-batch k-means seeds on a sample of a few batches, as scikit-learn does.
        sample = points
        if algorithm == "minibatch" and len(points) > MINIBATCH_SEED_SAMPLE:
            chosen = np.random.default_rng(seed).choice(len(points), MINIBATCH_SEED_SAMPLE,
                                                        replace=False)
            sample = points[np.sort(chosen)]
        # k-means++ seeding is a long chain of small products: in one thread it runs several
        # times faster than with threads waiting on one another.
        with threadpool_limits(1):
            initial, _ = kmeans_plusplus(sample, n_clusters, random_state=seed)
        estimator: Any
        if algorithm == "lloyd":
            estimator = KMeans(n_clusters, init=initial, n_init=1, max_iter=max_iter,
                               random_state=seed)
        else:
            estimator = MiniBatchKMeans(n_clusters, init=initial, n_init=1, max_iter=max_iter,
                                        batch_size=MINIBATCH_SIZE, random_state=seed)
        # Both keep labels and inertia of the final centers over all points.
        estimator.fit(points)
        # Restarts that find the same partition differ in the last bits of their inertia, as
        # threads sum it in varying order: only a clearly lower inertia replaces an earlier
        # restart, so the same seed gives the same centers in the same order every run.
        if best is None or estimator.inertia_ < best.inertia_ * (1 - INERTIA_TOLERANCE):
            best = estimator
    info = ClusteringInfo(n_clusters, random_state, max_iter, n_init, algorithm, normalization)
    return Clustering(np.asarray(best.cluster_centers_, dtype=np.float64),
                      np.asarray(best.labels_, dtype=np.int64), float(best.inertia_), info)


def silhouette(points: FloatArray, labels: npt.NDArray[np.int64],
               random_state: int) -> float | None:
    """Silhouette score on at most SILHOUETTE_SAMPLE prompts (the sample scikit-learn's
    ``silhouette_score`` draws for the same random state); None when it is not defined.

    Computed in blocks of rows: each block's distances to the sample are summed per cluster
    with one matrix product, so memory stays at a block (not the sample squared) and the
    time is that of the products.
    """
    n = len(points)
    if n > SILHOUETTE_SAMPLE:
        chosen = np.random.RandomState(random_state).permutation(n)[:SILHOUETTE_SAMPLE]
        points, labels = points[chosen], labels[chosen]
    clusters, label = np.unique(labels, return_inverse=True)
    if len(clusters) < 2 or len(clusters) >= len(points):
        return None
    sample = np.asarray(points, dtype=np.float64)
    members = np.zeros((len(sample), len(clusters)))
    members[np.arange(len(sample)), label] = 1.0
    sizes = members.sum(axis=0)
    squared = np.einsum("ij,ij->i", sample, sample)
    values = np.empty(len(sample))
    for start in range(0, len(sample), SILHOUETTE_BLOCK):
        rows = slice(start, start + SILHOUETTE_BLOCK)
        # |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, in place in the block of products.
        distances = sample[rows] @ sample.T
        distances *= -2.0
        distances += squared[rows, None]
        distances += squared[None, :]
        np.sqrt(np.maximum(distances, 0.0, out=distances), out=distances)
        # A point's distance to itself is 0 up to rounding; make it exactly 0.
        distances[np.arange(len(distances)), np.arange(start, start + len(distances))] = 0.0
        sums = distances @ members  # (block, clusters)
        own = label[rows]
        block = np.arange(len(own))
        own_size = sizes[own] - 1
        with np.errstate(invalid="ignore", divide="ignore"):
            inside = sums[block, own] / own_size
            means = sums / sizes
        means[block, own] = np.inf
        nearest = means.min(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            score = (nearest - inside) / np.maximum(inside, nearest)
        # A point alone in its cluster scores 0, as scikit-learn has it.
        values[rows] = np.where(own_size > 0, np.nan_to_num(score), 0.0)
    return float(values.mean())
