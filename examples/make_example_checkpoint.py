"""Writes the example checkpoint: checkpoint.json and checkpoint.msgpack.

    python examples/make_example_checkpoint.py [output-directory]

The values are invented but shaped like a real training run: twelve clusters
of unit-length 32-dimensional centers, six models whose error rates depend on
the cluster, and per-million-token prices of the usual orders of magnitude.
Everything is drawn from a fixed seed, so the files are reproducible; both are
written by the module's own writers.
"""

import json
import math
import pathlib
import random
import sys

import solvane_core_ext as ext

N_CLUSTERS = 12
DIM = 32
SEED = 20240607

# model id, $ per 1M input tokens, $ per 1M output tokens, typical error rate,
# clusters where the model does markedly better than usual.
MODELS = [
    ("openai/gpt-4o", 2.5, 10.0, 0.11, [2, 7]),
    ("openai/gpt-4o-mini", 0.15, 0.6, 0.29, [5]),
    ("anthropic/claude-sonnet", 3.0, 15.0, 0.10, [0, 9]),
    ("anthropic/claude-haiku", 0.8, 4.0, 0.18, [4, 11]),
    ("mistral/mistral-small", 0.2, 0.6, 0.32, [3, 8]),
    ("meta/llama-3-8b", 0.05, 0.08, 0.45, [6]),
]


def unit_vector(rng: random.Random) -> list[float]:
    values = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
    norm = math.sqrt(sum(v * v for v in values))
    return [v / norm for v in values]


def error_rate(rng: random.Random, typical: float, strong: bool, difficulty: float) -> float:
    rate = typical + difficulty + rng.uniform(-0.04, 0.04) - (0.08 if strong else 0.0)
    # Multiples of 1/512 are exact in float32, so the JSON file stays readable.
    return round(min(max(rate, 0.01), 0.95) * 512) / 512


def example_document() -> dict:
    rng = random.Random(SEED)
    centers = [unit_vector(rng) for _ in range(N_CLUSTERS)]
    difficulty = [rng.uniform(-0.05, 0.1) for _ in range(N_CLUSTERS)]
    models = [
        {
            "model_id": model_id,
            "cost_per_1m_input_tokens": price_in,
            "cost_per_1m_output_tokens": price_out,
            "error_rates": [
                error_rate(rng, typical, c in strong, difficulty[c]) for c in range(N_CLUSTERS)
            ],
        }
        for model_id, price_in, price_out, typical, strong in MODELS
    ]
    sizes = [rng.randint(300, 900) for _ in range(N_CLUSTERS)]
    return {
        "version": "2.0",
        "embedding": {
            "model": "example/prompt-embedder-32d",
            "dtype": "float32",
            "trust_remote_code": False,
        },
        "clustering": {
            "n_clusters": N_CLUSTERS,
            "random_state": 42,
            "max_iter": 300,
            "n_init": 10,
            "algorithm": "lloyd",
            "normalization": "l2",
        },
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": models,
        "metrics": {
            "n_samples": sum(sizes),
            "cluster_sizes": sizes,
            "silhouette_score": 0.1875,
            "inertia": 4096.0,
        },
        "cluster_centers": centers,
    }


def main() -> None:
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent
    checkpoint = ext.SolvaneCheckpoint.from_json_string(json.dumps(example_document()))
    checkpoint.to_json_file(str(out / "checkpoint.json"))
    checkpoint.to_msgpack_file(str(out / "checkpoint.msgpack"))


if __name__ == "__main__":
    main()
