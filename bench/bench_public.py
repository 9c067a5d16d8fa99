"""Routing measured on public benchmarks' real outcomes: train, then evaluate held out.

    .venv/bin/python bench/bench_public.py [--data ../shared/data] [--embedders NAME ...]

(a) MMLU, 14,037 questions (the publisher's contaminated ones left out), split 70/30 by a
hash of each question's text within its subject; (b) the 809-prompt split with every call's
real cost, by 5-fold cross-validation (folds by text hash within each source data set);
(c) MT-Bench, 72 questions, 5-fold, a sanity check only. Training uses the package's own
choice of clusters (``DEFAULT_CANDIDATES`` judged by ``DEFAULT_SELECTION``), then every
fixed count of ``--clusters`` for the sweep. Embeddings are cached under build/public-bench/.
Prints the tables, writes build/public-bench/results.json and the charts
docs/images/results-*.png.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import platform
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from public_embeddings import EMBEDDING_MODELS, cached_embeddings  # noqa: E402

from solvane import public_data  # noqa: E402
from solvane.checkpoints import Model  # noqa: E402
from solvane.evaluate import curve, plot_curve  # noqa: E402
from solvane.train import fit  # noqa: E402

# Launch list prices, USD per 1M tokens: GPT-4 Turbo (gpt-4-1106-preview) as its maker lists
# it; Mixtral-8x7B-Instruct as a serverless inference provider lists it (one price for input
# and output). The engine ranks by the blended price: 20 and 0.6.
MMLU_MODELS = (
    Model("gpt-4-1106-preview", 10.0, 30.0),
    Model("mistralai/Mixtral-8x7B-Instruct-v0.1", 0.6, 0.6),
)
HELD_OUT_SHARE = 0.3
N_FOLDS = 5
SWEEP = (4, 8, 16, 32, 64, 128)
DEFAULT_CANDIDATES = (4, 8, 16, 32, 64)
DEFAULT_SELECTION = "log_likelihood"
DEFAULT_EMBEDDER = EMBEDDING_MODELS[0]
RESULTS = ROOT / "build" / "public-bench" / "results.json"
IMAGES = ROOT / "docs" / "images"
METRIC_KEYS = ("apgr", "auc", "cpt_50", "cpt_80", "best_share_at_95")


def sample_mask(texts: tuple[str, ...], groups: tuple[str, ...], share: float) -> np.ndarray:
    """A share of each group's prompts, by a salted hash of the text, so the sample is
    independent of the held-out split (which hashes the bare text)."""
    if share >= 1.0:
        return np.ones(len(texts), dtype=bool)
    return public_data.held_out_mask([f"sample\x00{t}" for t in texts], groups, share)


def fold_labels(texts: list[str] | tuple[str, ...], groups: tuple[str, ...], n_folds: int) -> np.ndarray:
    """Fold of each prompt: within each group, prompts in order of their text's SHA-256,
    dealt round the folds, so every fold gets a share of every source data set."""
    digests = [hashlib.sha256(t.encode("utf-8")).hexdigest() for t in texts]
    folds = np.empty(len(texts), dtype=np.int64)
    members: dict[str, list[int]] = {}
    for i, group in enumerate(groups):
        members.setdefault(group, []).append(i)
    offset = 0
    for group in sorted(members):
        for position, i in enumerate(sorted(members[group], key=lambda i: digests[i])):
            folds[i] = (position + offset) % n_folds
        offset += len(members[group])  # small groups do not all start at fold 0
    return folds


def summary(result: Any) -> dict[str, Any]:
    metrics = {k: result.metrics[k] for k in METRIC_KEYS}
    peak = int(np.nanargmax(result.quality))
    return {**metrics, "peak_quality": float(result.quality[peak]),
            "peak_cost": float(result.cost[peak]), "n_prompts": result.n_prompts,
            "single_models": {m: list(p) for m, p in result.single_models.items()},
            "oracle": list(result.oracle)}


def train(embeddings: np.ndarray, scores: np.ndarray, models: tuple[Model, ...], name: str,
          n_clusters: int | tuple[int, ...], selection: str = DEFAULT_SELECTION) -> Any:
    return fit(embeddings, scores, models, n_clusters=list(n_clusters)
               if isinstance(n_clusters, tuple) else n_clusters, embedding_model=name,
               selection=selection)


def mmlu(data: Path, embedders: list[str], sweep: tuple[int, ...]) -> dict[str, Any]:
    benchmark = public_data.read_mmlu(data / "routellm-mmlu").with_prices(MMLU_MODELS)
    held = public_data.held_out_mask(benchmark.texts, benchmark.groups, HELD_OUT_SHARE)
    models = benchmark.models
    assert models is not None
    rows: list[dict[str, Any]] = []
    for name in embedders:
        vectors = cached_embeddings(name, benchmark.texts)
        train_x, test_x = vectors[~held], vectors[held]
        train_y, test_y = benchmark.scores[~held], benchmark.scores[held]
        settings: list[tuple[str, Any, str]] = [
            ("default", DEFAULT_CANDIDATES, DEFAULT_SELECTION),
            ("auc", DEFAULT_CANDIDATES, "auc"),
            *((str(k), k, DEFAULT_SELECTION) for k in sweep)]
        for label, clusters, selection in settings:
            started = time.perf_counter()
            checkpoint = train(train_x, train_y, models, name, clusters, selection)
            result = curve(checkpoint, test_x, test_y)
            row = {"embedder": name, "setting": label, "n_clusters": checkpoint.n_clusters,
                   "seconds": round(time.perf_counter() - started, 1), **summary(result)}
            rows.append(row)
            print(json.dumps({k: row[k] for k in ("embedder", "setting", "n_clusters", "apgr",
                                                  "cpt_50", "cpt_80", "best_share_at_95")}),
                  flush=True)
            if name == DEFAULT_EMBEDDER and label == "default":
                plot_curve(result, IMAGES / "results-mmlu.png",
                           title=f"MMLU: {result.n_prompts} held-out questions, "
                           f"{checkpoint.n_clusters} clusters of {name.split('/')[-1]}")
    return {"n_prompts": len(benchmark), "held_out": int(held.sum()),
            "excluded": benchmark.excluded, "rows": rows}


def cross_validated(benchmark: public_data.PublicBenchmark, embedders: list[str],
                    with_tokens: bool, chart: str | None, title: str) -> dict[str, Any]:
    folds = fold_labels(benchmark.texts, benchmark.groups, N_FOLDS)
    models = benchmark.models
    assert models is not None
    rows = []
    for name in embedders:
        vectors = cached_embeddings(name, benchmark.texts)
        per_fold = []
        for fold in range(N_FOLDS):
            test = folds == fold
            checkpoint = train(vectors[~test], benchmark.scores[~test], models, name,
                               DEFAULT_CANDIDATES)
            tokens = benchmark.tokens[test] if with_tokens and benchmark.tokens is not None \
                else None
            result = curve(checkpoint, vectors[test], benchmark.scores[test],
                           token_counts=tokens)
            per_fold.append({"n_clusters": checkpoint.n_clusters, **summary(result)})
            if chart and name == DEFAULT_EMBEDDER and fold == 0:
                plot_curve(result, IMAGES / chart, title=f"{title}, fold 1 of {N_FOLDS}")
        rows.append({"embedder": name, "folds": per_fold, **{
            key: _mean([f[key] for f in per_fold])
            for key in (*METRIC_KEYS, "peak_quality", "peak_cost")}})
        print(json.dumps({k: v for k, v in rows[-1].items() if k != "folds"}), flush=True)
    return {"n_prompts": len(benchmark), "excluded": benchmark.excluded, "rows": rows}


def _mean(values: list[float | None]) -> float | None:
    known = [v for v in values if v is not None]
    return float(np.mean(known)) if len(known) == len(values) else None


def sweep_chart(rows: list[dict[str, Any]], path: Path) -> None:
    from matplotlib.figure import Figure

    figure = Figure(figsize=(10, 4.5), layout="constrained")
    left, right = figure.subplots(1, 2)
    for name in sorted({r["embedder"] for r in rows}):
        points = sorted((r["n_clusters"], r["apgr"], r["best_share_at_95"]) for r in rows
                        if r["embedder"] == name and r["setting"].isdigit())
        ks, apgr, share = zip(*points)
        left.plot(ks, apgr, marker="o", label=name.split("/")[-1])
        right.plot(ks, [np.nan if s is None else s for s in share], marker="o")
    left.axhline(0.5, color="#999999", linestyle="--", linewidth=1, label="random mix")
    left.axhline(0.70, color="#d9822b", linestyle=":", linewidth=1, label="target 0.70")
    right.axhline(0.45, color="#d9822b", linestyle=":", linewidth=1)
    for ax, label in ((left, "APGR (held out)"), (right, "calls to GPT-4 at 95% of its quality")):
        ax.set_xscale("log", base=2)
        ax.set_xlabel("clusters")
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
    left.legend(fontsize=8)
    figure.suptitle("MMLU held out: how the figures move with the embedder and the clusters")
    figure.savefig(path, dpi=150)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=ROOT.parent / "shared" / "data")
    parser.add_argument("--embedders", nargs="+", default=list(EMBEDDING_MODELS))
    parser.add_argument("--clusters", type=int, nargs="+", default=list(SWEEP))
    parser.add_argument("--only", choices=("mmlu", "routerarena", "mt-bench"), nargs="+",
                        default=["mmlu", "routerarena", "mt-bench"])
    args = parser.parse_args()
    if not args.data.is_dir():
        parser.error(f"{args.data} is not a folder: pass --data with the public data")
    IMAGES.mkdir(parents=True, exist_ok=True)
    results: dict[str, Any] = {"machine": f"{platform.machine()} {platform.processor()} "
                               f"{os.cpu_count()} CPUs, Python {platform.python_version()}",
                               "defaults": {"candidates": DEFAULT_CANDIDATES,
                                            "selection": DEFAULT_SELECTION}}
    if "mmlu" in args.only:
        results["mmlu"] = mmlu(args.data, args.embedders, tuple(args.clusters))
        sweep_chart(results["mmlu"]["rows"], IMAGES / "results-mmlu-sweep.png")
    if "routerarena" in args.only:
        arena = public_data.read_routerarena(args.data / "routerarena-sub10", clip_scores=True)
        results["routerarena"] = cross_validated(
            arena, args.embedders, True, "results-routerarena.png",
            f"809-prompt split, real cost per call")
        results["routerarena"]["price_error"] = public_data.price_error(arena)
    if "mt-bench" in args.only:
        bench = public_data.read_mt_bench(args.data / "routellm-mt-bench").with_prices(MMLU_MODELS)
        results["mt-bench"] = cross_validated(bench, args.embedders, False, None, "MT-Bench")
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    previous = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    RESULTS.write_text(json.dumps({**previous, **results}, indent=2) + "\n")
    print(f"wrote {RESULTS}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
