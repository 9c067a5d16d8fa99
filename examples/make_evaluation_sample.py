"""Writes the sample held-out inputs in examples/evaluation/.

    python examples/make_evaluation_sample.py [output-directory]

600 new prompts from the same planted truth as the training sample (its cluster centers and
its models' error rates per cluster), so a checkpoint trained on examples/training/ can be
evaluated on prompts it has not seen; all from fixed seeds, so the files are reproducible:

- embeddings.jsonl: prompt_id, embedding
- outcomes.csv: prompt_id, model_id, score (long form, about 10% of the pairs not evaluated)
- tokens.csv: prompt_id, input_tokens, output_tokens of each prompt's call
"""

import csv
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
sys.path.insert(0, str(HERE))
from make_training_sample import sample_truth, write_embeddings, write_outcomes  # noqa: E402
from planted import more_prompts  # noqa: E402

N_PROMPTS = 600
SEED = 7


def write(directory: pathlib.Path) -> None:
    data = more_prompts(sample_truth(), N_PROMPTS, seed=SEED)
    directory.mkdir(parents=True, exist_ok=True)
    ids = [f"h{i:04d}" for i in range(N_PROMPTS)]
    write_embeddings(directory / "embeddings.jsonl", ids, data.embeddings)
    write_outcomes(directory / "outcomes.csv", ids, data.scores, data.models)
    # Prompts of a few hundred tokens, answers of about as many again.
    rng = np.random.default_rng(SEED + 1)
    prompt_tokens = rng.lognormal(np.log(400), 0.6, N_PROMPTS).round().astype(int)
    answer_tokens = rng.lognormal(np.log(300), 0.5, N_PROMPTS).round().astype(int)
    with open(directory / "tokens.csv", "w", newline="") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(["prompt_id", "input_tokens", "output_tokens"])
        writer.writerows(zip(ids, prompt_tokens, answer_tokens))


if __name__ == "__main__":
    write(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "evaluation")
