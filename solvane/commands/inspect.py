"""``solvane inspect``: what a checkpoint holds, as readable tables."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import Any

import numpy as np

from solvane.commands import arguments

COST_BIASES = (0.0, 0.5, 1.0)


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "inspect",
        help="show a checkpoint's clusters, models and the winner of each cluster",
        description="Shows a checkpoint's clusters and their sizes, each model's prices and mean "
        "error rate, and which model the engine selects in each cluster at cost_bias "
        + ", ".join(f"{b:g}" for b in COST_BIASES) + ".",
    )
    parser.add_argument("checkpoint", help="checkpoint file (.json, .msgpack or .bin)")
    arguments.add_cost_biases(parser, "show the winners at this cost_bias instead of "
                              + ", ".join(f"{b:g}" for b in COST_BIASES))
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane.checkpoints import read_checkpoint

    biases = arguments.cost_biases("--cost-bias", args.cost_bias) or COST_BIASES
    print(describe(read_checkpoint(args.checkpoint), args.checkpoint, biases))
    return 0


def describe(checkpoint: Any, name: str, biases: Sequence[float] = COST_BIASES) -> str:
    """The report ``solvane inspect`` prints for a checkpoint, with each cluster's winner at
    every cost bias of ``biases``."""
    from solvane.checkpoints import engine_for
    from solvane.checks import finite_cost_bias

    biases = [finite_cost_bias(bias) for bias in biases]

    embedding = checkpoint.embedding
    metrics = checkpoint.metrics
    sizes = metrics.cluster_sizes
    lines = [
        f"{name}: {checkpoint.n_clusters} clusters, {checkpoint.feature_dim} dimensions, "
        f"{checkpoint.dtype}, {len(checkpoint.models)} models",
        f"embeddings from {embedding.model or '(model not recorded)'}, "
        f"normalised {checkpoint.clustering.normalization}",
    ]
    facts = []
    if metrics.n_samples is not None:
        facts.append(f"trained on {metrics.n_samples} prompts")
    if metrics.silhouette_score is not None:
        facts.append(f"silhouette {metrics.silhouette_score:.3f}")
    if metrics.inertia is not None:
        facts.append(f"inertia {metrics.inertia:.4g}")
    if facts:
        lines.append(", ".join(facts))

    weights = np.asarray(sizes, dtype=np.float64) if sizes else np.ones(checkpoint.n_clusters)
    width = max(len("model"), *(len(m.model_id) for m in checkpoint.models))
    mean = "mean error" + (" (by cluster size)" if sizes else "")
    lines += ["", f"{'model':<{width}}  {'$/1M in':>8}  {'$/1M out':>8}  {mean}"]
    for model in checkpoint.models:
        error = float(np.average(model.error_rates, weights=weights)) if weights.sum() else 0.0
        lines.append(
            f"{model.model_id:<{width}}  {model.cost_per_1m_input_tokens:>8.2f}  "
            f"{model.cost_per_1m_output_tokens:>8.2f}  {error:>10.3f}"
        )

    # The engine itself says who wins: each center routes to its own cluster.
    engine = engine_for(checkpoint)
    centers = np.ascontiguousarray(checkpoint.cluster_centers)
    winners = [
        [result.selected_model for result in engine.route_batch(centers, cost_bias=bias)]
        for bias in biases
    ]
    headers = [f"cost_bias {bias:g}" for bias in biases]
    column = max(width, *(len(h) for h in headers))
    lines += ["", "cluster  prompts  " + "  ".join(f"{h:<{column}}" for h in headers).rstrip()]
    for cluster in range(checkpoint.n_clusters):
        size = str(sizes[cluster]) if sizes else "-"
        picks = "  ".join(f"{w[cluster]:<{column}}" for w in winners)
        lines.append(f"{cluster:>7}  {size:>7}  {picks}".rstrip())
    return "\n".join(lines)
