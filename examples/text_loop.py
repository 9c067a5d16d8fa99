"""The whole loop on real text: embed, train, evaluate, calibrate, route new prompts.

    python examples/text_loop.py [output-directory]      (default: build/demo)

Needs the train, plot and embed extras (scripts/example.sh installs them). The model,
all-MiniLM-L6-v2, runs on ONNX Runtime; its ONNX export is downloaded from the Hugging Face
hub on the first run and read from the hub's cache afterwards. The prompts in
examples/data/prompts.jsonl are real; the outcomes of the seven candidate models are
SIMULATED by examples/data/simulate_outcomes.py (a skill per domain and model, a difficulty
per prompt, one fixed seed), so the numbers show how the tools work, not how those models
compare.
"""

from __future__ import annotations

import collections
import json
import pathlib
import sys
import time

import numpy as np

from solvane import Router, evaluate, train
from solvane.checkpoints import save_checkpoint
from solvane.commands.route import explanation_table, routes_text
from solvane.embedding import DEFAULT_MODEL, embed_texts, load_embedder
from solvane.evaluate.chart import plot_curve
from solvane.tables import Embeddings, read_models, read_outcomes, score_matrix

DATA = pathlib.Path(__file__).parent / "data"
SEED = 7
HELD_OUT = 0.3
CLUSTER_CANDIDATES = [6, 8, 10, 12]
TABLE_BIASES = [0.0, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0]
BUDGET = 1.0  # USD per 1M tokens, blended as the engine ranks prices
NEW_PROMPTS = [
    "Write a Go function that removes duplicate strings from a slice.",
    "What is the integral of 1 / (1 + x^2)?",
    "Translate into Spanish: 'The library opens at nine tomorrow.'",
    "Who was the first woman to win a Nobel Prize?",
    "hey, how was your weekend?",
    "Write a short poem about a lighthouse keeper's last night.",
]


def step(number: int, title: str) -> None:
    print(f"\n{number}. {title}")


def load_prompts() -> list[dict[str, str]]:
    with (DATA / "prompts.jsonl").open(encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def split(n: int) -> tuple[np.ndarray, np.ndarray]:
    order = np.random.default_rng(SEED).permutation(n)
    n_held_out = round(n * HELD_OUT)
    return np.sort(order[n_held_out:]), np.sort(order[:n_held_out])


def domains_per_cluster(labels: np.ndarray, domains: list[str], n_clusters: int) -> list[str]:
    """For each cluster, its most common domain and the share of its prompts in it."""
    described = []
    for cluster in range(n_clusters):
        members = collections.Counter(d for d, c in zip(domains, labels) if c == cluster)
        if not members:
            described.append("(empty)")
            continue
        domain, count = members.most_common(1)[0]
        described.append(f"{domain} {count}/{sum(members.values())}")
    return described


def main() -> None:
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path("build/demo")
    out.mkdir(parents=True, exist_ok=True)
    prompts = load_prompts()
    texts = [p["text"] for p in prompts]
    domains = [p["domain"] for p in prompts]

    step(1, f"Embedding {len(prompts)} bundled prompts")
    started = time.perf_counter()
    embedder = load_embedder(DEFAULT_MODEL)
    embeddings = embed_texts(embedder, texts, batch_size=32)
    np.save(out / "embeddings.npy", embeddings)
    print(f"   {embedder.name} on {embedder.runtime}: {embeddings.shape[1]} dimensions, "
          f"{time.perf_counter() - started:.1f} s (model load included)")

    models = read_models(DATA / "models.csv")
    outcomes_path = DATA / "simulated_outcomes.jsonl"
    table = Embeddings([p["prompt_id"] for p in prompts], embeddings.astype(np.float64),
                       "embeddings")
    scores = score_matrix(table, read_outcomes(outcomes_path), [m.model_id for m in models],
                          outcomes_source=str(outcomes_path))
    fit_rows, test_rows = split(len(prompts))

    step(2, f"Training on {len(fit_rows)} prompts, {len(models)} models "
            f"(simulated outcomes); {len(test_rows)} held out")
    checkpoint = train.fit(embeddings[fit_rows], scores[fit_rows], models,
                           n_clusters=CLUSTER_CANDIDATES, random_state=SEED,
                           embedding_model=embedder.name)
    for name in ("checkpoint.json", "checkpoint.msgpack"):
        save_checkpoint(checkpoint, out / name)
    labels = train.assign_clusters(checkpoint, embeddings[fit_rows])
    print(f"   {checkpoint.n_clusters} clusters chosen from {CLUSTER_CANDIDATES} by held-out "
          f"likelihood; silhouette {checkpoint.silhouette_score:.3f}")
    print(f"   saved {out / 'checkpoint.json'} and {out / 'checkpoint.msgpack'}")
    print("   main domain per cluster: " + ", ".join(
        f"{c}: {d}" for c, d in enumerate(
            domains_per_cluster(labels, [domains[i] for i in fit_rows], checkpoint.n_clusters))))

    step(3, f"Evaluating on the {len(test_rows)} held-out prompts")
    held_out = embeddings[test_rows], scores[test_rows]
    full = evaluate.curve(checkpoint, *held_out)
    print_curve(full, evaluate.curve(checkpoint, *held_out, cost_biases=TABLE_BIASES))
    plot_curve(full, out / "curve.png", label_biases=(0.0, 0.1, 0.2, 0.5),
               title=f"Routing {len(test_rows)} held-out prompts "
               f"(simulated outcomes), all-MiniLM-L6-v2 embeddings")
    print(f"   chart: {out / 'curve.png'}")

    step(4, f"Calibrating cost_bias for a budget of ${BUDGET:.2f} per 1M tokens")
    calibration = evaluate.calibrate(checkpoint, *held_out, max_cost=BUDGET)
    (out / "calibration.json").write_text(calibration.to_json(), encoding="utf-8")
    low, high = calibration.interval["quality"]
    print(f"   cost_bias {calibration.cost_bias:.4g}: expected quality "
          f"{calibration.expected_quality:.3f} ({low:.3f} to {high:.3f}, "
          f"{calibration.confidence:.0%} bootstrap over {calibration.n_resamples} resamples), "
          f"cost ${calibration.expected_cost:.2f} per 1M tokens")

    step(5, f"Routing new prompts given as text, at cost_bias {calibration.cost_bias:.4g}")
    # The embedder of step 1 serves the router too: the model is loaded once.
    router = Router(out / "checkpoint.json", embedder)
    results = router.route_many(NEW_PROMPTS, cost_bias=calibration.cost_bias)
    print(routes_text(NEW_PROMPTS, results, indent="   "))
    if hasattr(router.engine, "explain"):
        print(f"\n   Why {NEW_PROMPTS[0]!r}?")
        print(explanation_table(router.explain(NEW_PROMPTS[0], calibration.cost_bias),
                                indent="   "))


def print_curve(full: evaluate.Curve, sampled: evaluate.Curve) -> None:
    """A few biases of the curve, the single models beside it, and the summary metrics."""
    print(f"   {'cost_bias':>9}  {'quality':>7}  {'$/1M':>6}  most calls to")
    for i, bias in enumerate(sampled.cost_biases):
        top = max(sampled.shares, key=lambda m: sampled.shares[m][i])
        print(f"   {bias:>9.2f}  {sampled.quality[i]:>7.3f}  {sampled.cost[i]:>6.2f}  "
              f"{top} ({sampled.shares[top][i]:.0%})")
    best, cheapest = full.single_models[full.best_model], full.single_models[full.cheapest_model]
    print(f"   best single model {full.best_model}: quality {best[1]:.3f} at ${best[0]:.2f}; "
          f"cheapest {full.cheapest_model}: {cheapest[1]:.3f} at ${cheapest[0]:.2f}; "
          f"oracle {full.oracle[1]:.3f} at ${full.oracle[0]:.2f}")
    print("   " + ", ".join(f"{name} {_shown(value)}" for name, value in full.metrics.items()))


def _shown(value: float | None) -> str:
    return "none" if value is None else f"{value:.3g}"


if __name__ == "__main__":
    main()
