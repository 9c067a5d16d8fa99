"""Typed use of the module, checked by mypy against the generated stub."""

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext


def cheapest_models(path: str, embeddings: npt.NDArray[np.float32]) -> list[str]:
    checkpoint: ext.SolvaneCheckpoint = ext.load_checkpoint(path)
    checkpoint.validate()
    engine: ext.Solvane32 = ext.Solvane32.from_checkpoint(checkpoint)
    single: ext.RouteResult32 = engine.route(embeddings[0], cost_bias=1.0, models=["a/b"])
    batch: list[ext.RouteResult32] = engine.route_batch(embeddings, 0.0)
    distance: float = single.cluster_distance
    cluster: int = single.cluster_id
    others: list[str] = single.alternatives
    return [r.selected_model for r in batch] + others + [str(distance), str(cluster)]


def describe(checkpoint: ext.SolvaneCheckpoint) -> str:
    model: ext.ModelFeatures = checkpoint.models[0]
    rates: list[float] = model.error_rates
    samples: int | None = checkpoint.metrics.n_samples
    sizes: list[int] | None = checkpoint.metrics.cluster_sizes
    packed: bytes = checkpoint.to_msgpack_bytes()
    again = ext.SolvaneCheckpoint.from_msgpack_bytes(packed)
    centers: object = again.cluster_centers
    bias_max: float = checkpoint.routing.cost_bias_max
    engine64: ext.Solvane64 = ext.Solvane64.from_checkpoint(again)
    result: ext.RouteResult64 = engine64.route(np.zeros(engine64.embedding_dim))
    return " ".join(
        str(v)
        for v in (model.provider(), model.model_name(), model.cost_per_1m_tokens(), rates,
                  samples, sizes, centers, bias_max, checkpoint.embedding.dtype,
                  checkpoint.clustering.algorithm, result, ext.__version__)
    )


def explain_choice(
    engine: ext.Solvane32, engine64: ext.Solvane64, x: npt.NDArray[np.float32]
) -> str:
    explanation: ext.RouteExplanation32 = engine.explain(x, cost_bias=0.25, models=["a/b"])
    wide: ext.RouteExplanation64 = engine64.explain(x.astype(np.float64))
    entries: list[ext.ModelScore] = explanation.ranking + wide.ranking
    weight: float = explanation.cost_weight
    cluster: int = wide.cluster_id
    return " ".join(
        f"{e.model_id} {e.score} {e.error_rate} {e.normalized_cost} {e.cost_per_1m_tokens}"
        for e in entries
    ) + f" {weight} {cluster} {wide.cluster_distance}"
