"""The cost biases at which a cluster's winning model changes, exact in the engine's arithmetic.

Between two such biases every cluster keeps its winner, so routing at these biases (and one
bias before the first) shows every decision the engine can make. The engine's ranking is
reproduced here in float32, operation by operation, so a breakpoint is the first float32 bias
at which the engine itself answers differently, not an estimate near it.
"""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

_F32 = np.float32
_EPSILON = 2.0**-24  # unit roundoff of float32
# Float32 values tried one by one around a crossing, where rounding can make the winner flip
# back and forth; a wider window (only near bias 0, where values are dense) is sampled.
_MAX_WINDOW = 1 << 16


class _Scorer:
    """The engine's ranking of one checkpoint's models, restricted to some candidates."""

    def __init__(self, checkpoint: ext.SolvaneCheckpoint, candidates: Iterable[int]) -> None:
        models = checkpoint.models
        average = np.array([m.cost_per_1m_tokens() for m in models], dtype=_F32)
        # The price bounds cover every model of the checkpoint, whatever the candidates.
        low, high = average.min(), average.max()
        spread = _F32(high - low)
        normalized = (average - low) / spread if spread > 0 else np.zeros_like(average)
        self.candidates = np.array(list(candidates), dtype=np.int64)
        self.normalized_cost = normalized[self.candidates].astype(_F32)
        self.error_rates = np.array(
            [models[j].error_rates for j in self.candidates], dtype=_F32
        )  # (candidates, clusters)
        self.bias_low = _F32(checkpoint.routing.cost_bias_min)
        self.bias_span = _F32(_F32(checkpoint.routing.cost_bias_max) - self.bias_low)

    def weight(self, bias: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        return (self.bias_span * bias + self.bias_low).astype(_F32)

    def winners(self, cluster: int, biases: npt.NDArray[np.float32]) -> npt.NDArray[np.int64]:
        """Position (among the candidates) of the model the engine selects at each bias."""
        weight = self.weight(biases)
        price_term = (self.normalized_cost[:, None] * weight[None, :]).astype(_F32)
        scores = (price_term + self.error_rates[:, cluster][:, None]).astype(_F32)
        # argmin takes the first of equal scores: checkpoint order, as the engine's sort keeps.
        return np.asarray(np.argmin(scores, axis=0), dtype=np.int64)

    def crossings(self, cluster: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Biases where two candidates' scores meet in real arithmetic, and for each the width
        of bias around it within which float32 rounding may order the two either way."""
        if self.bias_span == 0:
            return np.empty(0), np.empty(0)
        cost = self.normalized_cost.astype(np.float64)
        error = self.error_rates[:, cluster].astype(np.float64)
        i, j = np.triu_indices(len(cost), k=1)
        slope = cost[i] - cost[j]
        keep = slope != 0
        weight = (error[j][keep] - error[i][keep]) / slope[keep]
        span, low = float(self.bias_span), float(self.bias_low)
        bias = (weight - low) / span
        # Each score carries at most a few float32 roundings of values no larger than the
        # weight plus 1; a generous multiple of that, divided by how fast the two scores part.
        score_error = 16 * _EPSILON * (np.abs(weight) + abs(low) + 1)
        return bias, score_error / np.abs(slope[keep] * span)


def cluster_winners(checkpoint: ext.SolvaneCheckpoint, cost_bias: float) -> list[str]:
    """The model the engine selects in each cluster at ``cost_bias``, in its own arithmetic."""
    scorer = _Scorer(checkpoint, range(len(checkpoint.models)))
    bias = np.array([cost_bias], dtype=_F32)
    ids = [m.model_id for m in checkpoint.models]
    return [ids[int(scorer.winners(c, bias)[0])] for c in range(checkpoint.n_clusters)]


def _as_bits(values: npt.ArrayLike) -> npt.NDArray[np.int64]:
    return np.asarray(values, dtype=_F32).view(np.int32).astype(np.int64)


def _from_bits(bits: npt.ArrayLike) -> npt.NDArray[np.float32]:
    return np.asarray(bits, dtype=np.int64).astype(np.int32).view(_F32)


def _first_change(scorer: _Scorer, cluster: int, low: np.float32, high: np.float32) -> np.float32:
    """The least float32 bias in (low, high] whose winner differs from the winner at low.

    Non-negative float32 values are ordered as their bit patterns, so this is a bisection over
    integers; the caller guarantees that the winners at low and high differ.
    """
    start = scorer.winners(cluster, np.array([low], dtype=_F32))[0]
    lo, hi = int(_as_bits([low])[0]), int(_as_bits([high])[0])
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if scorer.winners(cluster, _from_bits([mid]))[0] == start:
            lo = mid
        else:
            hi = mid
    return np.float32(_from_bits([hi])[0])


def _around(biases: npt.NDArray[np.float64], widths: npt.NDArray[np.float64], low: float,
            high: float) -> npt.NDArray[np.float32]:
    """Every float32 value within ``widths`` of each bias (evenly spaced ones if too many)."""
    parts = []
    for bias, width in zip(biases, widths):
        first = _as_bits([max(low, bias - width)])[0]
        last = _as_bits([min(high, bias + width)])[0]
        count = min(int(last - first) + 1, _MAX_WINDOW)
        parts.append(_from_bits(np.unique(np.linspace(first, last, count).round())))
    return np.concatenate(parts) if parts else np.empty(0, dtype=_F32)


def breakpoints(
    checkpoint: ext.SolvaneCheckpoint,
    *,
    candidates: Iterable[int] | None = None,
    clusters: Iterable[int] | None = None,
    low: float = 0.0,
    high: float = 1.0,
) -> npt.NDArray[np.float32]:
    """Sorted float32 biases in (low, high] at which some cluster's selected model changes.

    ``candidates`` are positions of the eligible models in the checkpoint (all by default), as a
    model filter passed to ``route`` makes them; ``clusters`` limits the search to those
    clusters (all by default). ``low`` must be at least 0.
    """
    if not 0.0 <= low <= high:
        raise ValueError(f"need 0 <= low <= high, got {low} and {high}")
    positions = range(len(checkpoint.models)) if candidates is None else candidates
    scorer = _Scorer(checkpoint, positions)
    if len(scorer.candidates) < 2:
        return np.empty(0, dtype=_F32)
    bias_low, bias_high = _F32(low), _F32(high)
    found: set[float] = set()
    for cluster in range(checkpoint.n_clusters) if clusters is None else clusters:
        crossing, width = scorer.crossings(cluster)
        inside = (crossing > low) & (crossing < high)
        crossing, width = crossing[inside], width[inside]
        # In real arithmetic each stretch between neighbouring crossings has one winner, so a
        # sample in every stretch sees every winner; rounding only moves where they change,
        # within the windows around the crossings, which are tried value by value.
        edges = np.unique(np.concatenate([[low], crossing, [high]]))
        samples = np.unique(np.concatenate([
            [bias_low], ((edges[:-1] + edges[1:]) / 2).astype(_F32), [bias_high],
            _around(crossing, width, low, high),
        ]))
        samples = samples[(samples >= bias_low) & (samples <= bias_high)]
        winners = scorer.winners(cluster, samples)
        for k in np.flatnonzero(winners[1:] != winners[:-1]):
            left, right = samples[k], samples[k + 1]
            # Several crossings may share one stretch between samples: walk through them.
            while scorer.winners(cluster, np.array([left], dtype=_F32))[0] != winners[k + 1]:
                left = _first_change(scorer, cluster, left, right)
                found.add(float(left))
    return np.array(sorted(found), dtype=_F32)
