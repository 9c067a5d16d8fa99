"""Which cluster count each selection rule of `fit` picks on planted data, and what the
choice costs in routing: the area under the cost-quality curve on fresh prompts.

    PYTHONPATH=build/dev/python:.:tests/python .venv/bin/python \
        bench/bench_cluster_count.py [--seeds 6]

For each setting (prompts, planted clusters, noise) and seed: `fit` with the candidates
2, 3, 4, 5, 6, 8, 10 under each rule ("log_likelihood", the one-standard-error rule;
"log_likelihood_max"; "auc"), and with the planted count itself; each checkpoint is scored by
`solvane.evaluate.curve` on 5,000 fresh prompts from the same truth (every pair scored).
Prints one line per run and, per setting and rule, how often the planted count was chosen and
the mean area lost against training with the planted count.
"""

from __future__ import annotations

import argparse

import numpy as np
from planted import more_prompts, planted

from solvane import evaluate
from solvane.train import SELECTIONS, fit

CANDIDATES = [2, 3, 4, 5, 6, 8, 10]
SETTINGS = [(600, 5, 0.05), (600, 5, 0.15), (2000, 5, 0.15), (2000, 8, 0.15)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=6)
    args = parser.parse_args()
    for n, k, noise in SETTINGS:
        found: dict[str, list[tuple[int, float]]] = {s: [] for s in SELECTIONS}
        for seed in range(args.seeds):
            data = planted(n=n, k=k, d=16, seed=seed, noise=noise)
            test = more_prompts(data, 5000, noise=noise, missing=0.0, seed=100 + seed)
            truth = fit(data.embeddings, data.scores, data.models, n_clusters=k,
                        random_state=seed, n_init=3)
            best = evaluate.curve(truth, test.embeddings, test.scores).metrics["auc"]
            line = []
            for selection in SELECTIONS:
                checkpoint = fit(data.embeddings, data.scores, data.models,
                                 n_clusters=CANDIDATES, selection=selection, random_state=seed,
                                 n_init=3)
                area = evaluate.curve(checkpoint, test.embeddings, test.scores).metrics["auc"]
                found[selection].append((checkpoint.n_clusters, best - area))
                line.append(f"{selection} {checkpoint.n_clusters} ({area:.3f})")
            print(f"{n} prompts, {k} planted, noise {noise}, seed {seed}: " + ", ".join(line)
                  + f"; planted count {best:.3f}", flush=True)
        for selection, runs in found.items():
            hits = sum(chosen == k for chosen, _ in runs)
            lost = float(np.mean([loss for _, loss in runs]))
            print(f"  {selection:<20} planted count chosen {hits} of {len(runs)}, "
                  f"mean area lost {lost:+.3f}")


if __name__ == "__main__":
    main()
