"""Small checkpoints for the gateway, on the keyword embedder's axes."""

from __future__ import annotations

import pathlib

import numpy as np

from serve_support.embedders import DIMENSION, NAME
from solvane import Model
from solvane.checkpoints import ClusteringInfo, build_checkpoint, save_checkpoint

# One model has no upstream in the tests' configs: it is the best everywhere, so a gateway
# that routed to it would show at once.
MODELS = [Model("acme/large", 10.0, 30.0), Model("acme/medium", 1.0, 3.0),
          Model("acme/small", 0.1, 0.3), Model("other/unserved", 0.01, 0.01)]
SERVED = ["acme/large", "acme/medium", "acme/small"]
# Rows are models, columns the clusters code, math, chat.
ERROR_RATES = [[0.10, 0.10, 0.30],
               [0.30, 0.20, 0.25],
               [0.60, 0.50, 0.20],
               [0.01, 0.01, 0.01]]


def centers() -> np.ndarray:
    rows = np.zeros((3, DIMENSION))
    rows[0, 0] = rows[1, 1] = rows[2, 2] = 1.0
    return rows


def write_checkpoint(path: pathlib.Path, models=MODELS, error_rates=ERROR_RATES) -> pathlib.Path:
    checkpoint = build_checkpoint(centers(), error_rates, models,
                                  clustering=ClusteringInfo(n_clusters=3),
                                  embedding_model=NAME)
    save_checkpoint(checkpoint, path)
    return path


def held_out_texts() -> list[str]:
    """Prompts of the kind the checkpoint was trained on: each names one of the topics."""
    from serve_support.embedders import TOPICS

    return [f"{TOPICS[i % 3]} question number {i}" for i in range(300)]


def write_checkpoint_with_distances(path: pathlib.Path, models=MODELS,
                                    error_rates=ERROR_RATES) -> pathlib.Path:
    """The checkpoint with the distance statistics of ``held_out_texts`` as routed by the
    engine: a text without a topic word lies far beyond all of them."""
    from serve_support.embedders import KeywordEmbedder
    from solvane import Router
    from solvane.ood import DISTANCE_STATS_KEY, distance_stats_from
    from solvane.sections import SectionedCheckpoint, write_sectioned

    checkpoint = build_checkpoint(centers(), error_rates, models,
                                  clustering=ClusteringInfo(n_clusters=3),
                                  embedding_model=NAME)
    routes = Router(checkpoint, KeywordEmbedder()).route_many(held_out_texts())
    stats = distance_stats_from([r.cluster_distance for r in routes],
                                [r.cluster_id for r in routes], 3)
    write_sectioned(SectionedCheckpoint(checkpoint, {DISTANCE_STATS_KEY: stats.to_document()}),
                    path)
    return path
