"""Cost–quality frontiers: the best quality that random mixes of some operating points reach.

Calling point A with probability p and point B otherwise costs and scores the p-weighted mean
of the two, so the mixes of a set of points fill its convex hull. The frontier is the part of
the hull's upper edge that a buyer cares about: from the cheapest point (the best of the
cheapest) up to the best point (the cheapest of the best), concave and rising.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

# Means of the same calls summed in another order differ in the last bits; a comparison of
# two means (does the router reach the best model's quality?) allows that much.
RELATIVE_TOLERANCE = 1e-9


def at_most(values: FloatArray, limit: float) -> npt.NDArray[np.bool_]:
    """values <= limit, up to rounding of the means."""
    return values <= limit + RELATIVE_TOLERANCE * max(abs(limit), 1e-300)


def at_least(values: FloatArray, limit: float) -> npt.NDArray[np.bool_]:
    """values >= limit, up to rounding of the means."""
    return values >= limit - RELATIVE_TOLERANCE * max(abs(limit), 1e-300)


def _turns_right(o: FloatArray, a: FloatArray, b: FloatArray) -> bool:
    """True when o→a→b bends clockwise (a lies above the chord o→b)."""
    return bool((a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]) < 0)


def frontier(points: npt.ArrayLike) -> FloatArray:
    """(v, 2) vertices (cost, quality) of the frontier of ``points``, by increasing cost."""
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    if len(pts) == 0:
        raise ValueError("a frontier needs at least one point")
    # By cost, and for equal cost the best first, which alone can be a vertex.
    ordered = pts[np.lexsort((-pts[:, 1], pts[:, 0]))]
    ordered = ordered[np.r_[True, ordered[1:, 0] != ordered[:-1, 0]]]
    chain: list[FloatArray] = []
    for point in ordered:
        while len(chain) >= 2 and not _turns_right(chain[-2], chain[-1], point):
            chain.pop()
        chain.append(point)
    vertices = np.array(chain)
    peak = int(np.argmax(vertices[:, 1]))  # first of the best: the cheapest of them
    return vertices[: peak + 1]


def quality_at(vertices: FloatArray, cost: npt.ArrayLike) -> FloatArray:
    """The frontier's quality at each cost; above its dearest vertex the quality stays flat
    (paying more buys nothing), below its cheapest vertex it is undefined (NaN)."""
    costs = np.asarray(cost, dtype=np.float64)
    values = np.interp(costs, vertices[:, 0], vertices[:, 1])
    return np.where(costs < vertices[0, 0], np.nan, values)


def area(vertices: FloatArray, low: float, high: float) -> float:
    """Exact area under the frontier between two costs (it is piecewise linear)."""
    inner = vertices[(vertices[:, 0] > low) & (vertices[:, 0] < high), 0]
    xs = np.concatenate([[low], inner, [high]])
    ys = quality_at(vertices, xs)
    return float(np.sum((ys[1:] + ys[:-1]) * np.diff(xs)) / 2)
