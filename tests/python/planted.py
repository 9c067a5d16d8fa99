"""Planted data: prompts in well-separated clusters and models with known error rates.

The package's tests train, evaluate and route on this data, where the right answer is known:
the cluster of every prompt and every model's true error rate in every cluster.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from solvane import Model

PLANTED_MODELS = (
    Model("acme/large", 10.0, 30.0),
    Model("acme/medium", 1.0, 3.0),
    Model("acme/small", 0.1, 0.3),
    Model("other/coder", 2.0, 6.0),
)


@dataclasses.dataclass(frozen=True)
class Planted:
    embeddings: np.ndarray  # (n, d) float32, unit rows
    scores: np.ndarray  # (n, m) in {0, 1}, NaN where not evaluated
    labels: np.ndarray  # (n,) true cluster of each prompt
    centers: np.ndarray  # (k, d) true unit centers
    error_rates: np.ndarray  # (m, k) true error rate of model j in cluster c
    models: tuple[Model, ...]


def _prompts(rng, centers, n, noise):
    labels = rng.integers(0, len(centers), size=n)
    points = centers[labels] + rng.normal(scale=noise, size=(n, centers.shape[1]))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    return labels, points.astype(np.float32)


def _scores(rng, error_rates, labels, missing):
    outcomes = rng.random((len(labels), len(error_rates))) >= error_rates[:, labels].T
    scores = outcomes.astype(np.float64)
    scores[rng.random(scores.shape) < missing] = np.nan
    return scores


def planted(
    n: int = 2000,
    k: int = 6,
    d: int = 16,
    *,
    noise: float = 0.05,
    missing: float = 0.1,
    seed: int = 0,
    models: tuple[Model, ...] = PLANTED_MODELS,
) -> Planted:
    """n prompts around k random unit centers in d dimensions; outcomes drawn from the rates.

    A larger ``noise`` blurs the clusters; ``missing`` is the share of (prompt, model) pairs
    left unevaluated (NaN).
    """
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(k, d))
    centers /= np.linalg.norm(centers, axis=1, keepdims=True)
    labels, points = _prompts(rng, centers, n, noise)
    # Dearer models are better on average, and every model has clusters where it is
    # clearly better or worse than its average, so routing has something to find.
    base = np.linspace(0.1, 0.5, len(models))[:, None]
    error_rates = np.clip(base + rng.uniform(-0.2, 0.2, size=(len(models), k)), 0.02, 0.95)
    scores = _scores(rng, error_rates, labels, missing)
    return Planted(points, scores, labels, centers, error_rates, models)


def more_prompts(
    data: Planted, n: int, *, noise: float = 0.05, missing: float = 0.1, seed: int = 1
) -> Planted:
    """n new prompts from the same truth as ``data`` (centers and error rates): held-out data."""
    rng = np.random.default_rng(seed)
    labels, points = _prompts(rng, data.centers, n, noise)
    scores = _scores(rng, data.error_rates, labels, missing)
    return dataclasses.replace(data, embeddings=points, scores=scores, labels=labels)
