"""Writes the demo's candidate models and their SIMULATED outcomes on the bundled prompts.

    python examples/data/simulate_outcomes.py [output-directory]

The prompts in prompts.jsonl are real text, written for this project across seven kinds of
work. The outcomes are not real evaluations: they are drawn from a simple model so that the
demo has something realistic to learn from. Each candidate model has a skill per domain
(on a logit scale) and each prompt a difficulty drawn around its domain's mean; the chance
that a model answers a prompt well is sigmoid(skill - difficulty), and the score (1 good,
0 bad) is a draw with that chance. Prices are of the usual orders of magnitude, in USD per
1M tokens. Everything is drawn from one fixed seed, so the files are reproducible.

Writes models.csv (model_id, input_price, output_price) and simulated_outcomes.jsonl (long
form: prompt_id, model_id, score, simulated=true), next to this file by default.
"""

import csv
import json
import math
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).parent
SEED = 20261216
DOMAINS = ("code", "maths", "writing", "factual", "reasoning", "chat", "translation")
# Mean difficulty of a domain's prompts (higher = harder) and their spread around it.
DIFFICULTY = {"code": 0.5, "maths": 1.0, "writing": 0.0, "factual": -0.5,
              "reasoning": 1.0, "chat": -1.5, "translation": 0.0}
DIFFICULTY_SPREAD = 1.0

# model id, $ per 1M input tokens, $ per 1M output tokens, skill per domain in DOMAINS order.
MODELS = [
    ("anthropic/claude-sonnet", 3.00, 15.00, (3.4, 2.6, 3.0, 2.6, 3.0, 3.0, 2.6)),
    ("openai/gpt-4o", 2.50, 10.00, (2.8, 3.2, 2.6, 3.0, 2.6, 3.0, 2.9)),
    ("anthropic/claude-haiku", 0.80, 4.00, (1.6, 0.8, 2.8, 1.6, 1.2, 2.8, 2.2)),
    ("meta/llama-3-70b", 0.59, 0.79, (1.4, 1.4, 1.8, 2.8, 1.2, 2.6, 1.8)),
    ("mistral/codestral", 0.30, 0.90, (3.6, 0.6, 0.2, 0.6, 0.2, 1.2, 0.4)),
    ("openai/gpt-4o-mini", 0.15, 0.60, (1.2, 1.2, 2.0, 1.6, 1.0, 2.6, 3.0)),
    ("meta/llama-3-8b", 0.05, 0.08, (-0.2, -0.8, 0.6, 0.4, -0.4, 3.5, 0.4)),
]


def read_prompts(path: pathlib.Path) -> list[dict]:
    with path.open(encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def simulate(prompts: list[dict]) -> list[dict]:
    """One outcome row per (prompt, model), prompts in file order, models in MODELS order."""
    rng = np.random.default_rng(SEED)
    difficulties = [
        rng.normal(DIFFICULTY[p["domain"]], DIFFICULTY_SPREAD) for p in prompts
    ]
    draws = rng.random((len(prompts), len(MODELS)))
    rows = []
    for i, prompt in enumerate(prompts):
        domain = DOMAINS.index(prompt["domain"])
        for j, (model_id, _, _, skills) in enumerate(MODELS):
            chance = 1.0 / (1.0 + math.exp(difficulties[i] - skills[domain]))
            score = 1 if draws[i, j] < chance else 0
            rows.append({"prompt_id": prompt["prompt_id"], "model_id": model_id,
                         "score": score, "simulated": True})
    return rows


def main() -> None:
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE
    out.mkdir(parents=True, exist_ok=True)
    with (out / "models.csv").open("w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(["model_id", "input_price", "output_price"])
        for model_id, input_price, output_price, _ in MODELS:
            writer.writerow([model_id, f"{input_price:.2f}", f"{output_price:.2f}"])
    with (out / "simulated_outcomes.jsonl").open("w", encoding="utf-8") as file:
        for row in simulate(read_prompts(HERE / "prompts.jsonl")):
            file.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
