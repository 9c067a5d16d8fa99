"""Routes a few sample prompt embeddings with the bundled example checkpoint.

    python examples/route_example.py

In an application the embeddings come from the embedding model the checkpoint
was trained with (its name is in checkpoint.embedding_model). Here they are
made up: points near some of the cluster centers, drawn from a fixed seed.
"""

import pathlib

import numpy as np

import solvane_core_ext as ext

HERE = pathlib.Path(__file__).parent
COST_BIASES = [0.0, 0.25, 0.5, 1.0]
FILTERS = {
    "all models": [],
    "budget models": ["openai/gpt-4o-mini", "anthropic/claude-haiku", "meta/llama-3-8b"],
    "OpenAI only": ["openai/gpt-4o", "openai/gpt-4o-mini"],
}


def sample_embeddings(checkpoint: ext.SolvaneCheckpoint, n: int) -> np.ndarray:
    """Points near n of the cluster centers, normalised like the training data."""
    rng = np.random.default_rng(7)
    centers = checkpoint.cluster_centers  # a copy: keep it rather than re-reading it
    chosen = rng.choice(len(centers), size=n, replace=False)
    points = centers[chosen] + rng.normal(scale=0.08, size=(n, centers.shape[1]))
    # The engine uses embeddings exactly as given; this checkpoint was trained
    # on L2-normalised vectors (checkpoint.clustering.normalization == "l2").
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    return points.astype(np.float32)


def print_models(checkpoint: ext.SolvaneCheckpoint) -> None:
    print(f"{'model':<26}{'$/1M in':>9}{'$/1M out':>10}{'mean error':>12}")
    for model in checkpoint.models:
        mean_error = sum(model.error_rates) / len(model.error_rates)
        print(
            f"{model.model_id:<26}{model.cost_per_1m_input_tokens:>9.2f}"
            f"{model.cost_per_1m_output_tokens:>10.2f}{mean_error:>12.3f}"
        )


def route_one_by_one(engine: ext.Solvane32, embeddings: np.ndarray) -> None:
    print(f"{'prompt':>6}  {'cluster':>7}  {'distance':>8}  {'cost_bias':>9}  "
          f"{'selected':<25} {'runner-up'}")
    for i, embedding in enumerate(embeddings, start=1):
        for cost_bias in COST_BIASES:
            result = engine.route(embedding, cost_bias=cost_bias)
            runner_up = result.alternatives[0] if result.alternatives else "-"
            print(
                f"{i:>6}  {result.cluster_id:>7}  {result.cluster_distance:>8.4f}  "
                f"{cost_bias:>9.2f}  {result.selected_model:<25} {runner_up}"
            )


def route_in_batches(engine: ext.Solvane32, embeddings: np.ndarray) -> None:
    header = "".join(f"{f'prompt {i}':<17}" for i in range(1, len(embeddings) + 1))
    print(f"{'filter':<15}{'cost_bias':>9}  {header}".rstrip())
    for name, models in FILTERS.items():
        for cost_bias in COST_BIASES:
            results = engine.route_batch(embeddings, cost_bias=cost_bias, models=models)
            # A batch answers exactly as the same rows routed one at a time.
            assert [r.selected_model for r in results] == [
                engine.route(e, cost_bias=cost_bias, models=models).selected_model
                for e in embeddings
            ]
            cells = "".join(f"{r.selected_model.split('/', 1)[1]:<17}" for r in results)
            print(f"{name:<15}{cost_bias:>9.2f}  {cells}".rstrip())


def main() -> None:
    checkpoint = ext.load_checkpoint(str(HERE / "checkpoint.json"))
    engine = ext.Solvane32.from_checkpoint(checkpoint)
    embeddings = sample_embeddings(checkpoint, 4)

    print(
        f"checkpoint.json: {engine.n_clusters} clusters, {engine.embedding_dim} dimensions, "
        f"{engine.dtype}, {len(checkpoint.models)} models\n"
        f"embeddings from {checkpoint.embedding_model}, "
        f"normalised {checkpoint.clustering.normalization}\n"
    )
    print_models(checkpoint)

    print("\nOne embedding at a time (cost_bias 0 ranks by error rate alone; "
          "larger values favour cheaper models):\n")
    route_one_by_one(engine, embeddings)

    print("\nAll embeddings as one batch, restricted to a list of models:\n")
    route_in_batches(engine, embeddings)

    # The MessagePack file holds the same checkpoint and gives the same answers.
    packed = ext.Solvane32.from_checkpoint(ext.load_checkpoint(str(HERE / "checkpoint.msgpack")))
    same = [repr(r) for r in packed.route_batch(embeddings)] == [
        repr(r) for r in engine.route_batch(embeddings)
    ]
    print(f"\ncheckpoint.msgpack gives the same answers: {'yes' if same else 'NO'}")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
