"""Writes the sample training inputs in examples/training/.

    python examples/make_training_sample.py [output-directory]

Prompts in five planted clusters of 16-dimensional embeddings, four models with known error
rates per cluster and about 10% of the (prompt, model) pairs left unevaluated, all from a
fixed seed (the test suite's planted generator), so the files are reproducible:

- embeddings.jsonl: prompt_id, embedding
- outcomes.csv: prompt_id, model_id, score (long form, one row per evaluated pair)
- models.csv: model_id, input_price, output_price
- new_model_outcomes.csv: outcomes of one more model on 200 of the prompts, for add-model
"""

import csv
import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from planted import planted  # noqa: E402

N_PROMPTS = 400
SEED = 2024
NEW_MODEL = "acme/medium-next"


def prompt_id(i: int) -> str:
    return f"q{i:04d}"


def write_embeddings(path: pathlib.Path, ids: list[str], embeddings: np.ndarray) -> None:
    with open(path, "w") as file:
        for prompt, embedding in zip(ids, embeddings):
            row = {"prompt_id": prompt, "embedding": [round(float(v), 6) for v in embedding]}
            file.write(json.dumps(row) + "\n")


def write_outcomes(path: pathlib.Path, ids: list[str], scores: np.ndarray, models) -> None:
    with open(path, "w", newline="") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(["prompt_id", "model_id", "score"])
        for prompt, row in zip(ids, scores):
            for model, score in zip(models, row):
                if not np.isnan(score):
                    writer.writerow([prompt, model.model_id, int(score)])


def sample_truth():
    """The planted prompts and truth (centers, error rates) behind the sample."""
    return planted(n=N_PROMPTS, k=5, d=16, seed=SEED)


def write(directory: pathlib.Path) -> None:
    data = sample_truth()
    directory.mkdir(parents=True, exist_ok=True)
    ids = [prompt_id(i) for i in range(N_PROMPTS)]
    write_embeddings(directory / "embeddings.jsonl", ids, data.embeddings)
    write_outcomes(directory / "outcomes.csv", ids, data.scores, data.models)
    with open(directory / "models.csv", "w", newline="") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(["model_id", "input_price", "output_price"])
        for model in data.models:
            writer.writerow([model.model_id, model.input_price, model.output_price])
    # The new model is much better than acme/medium in the planted clusters 0 and 1 only.
    rng = np.random.default_rng(SEED + 1)
    rates = np.clip(data.error_rates[1] - np.array([0.3, 0.3, 0.0, 0.0, 0.0]), 0.02, 0.95)
    prompts = np.sort(rng.choice(N_PROMPTS, size=200, replace=False))
    right = rng.random(len(prompts)) >= rates[data.labels[prompts]]
    with open(directory / "new_model_outcomes.csv", "w", newline="") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(["prompt_id", "model_id", "score"])
        for i, score in zip(prompts, right):
            writer.writerow([prompt_id(int(i)), NEW_MODEL, int(score)])


if __name__ == "__main__":
    write(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1
          else pathlib.Path(__file__).parent / "training")
