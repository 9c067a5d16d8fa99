"""Routing measured on public benchmarks' real outcomes: train, then evaluate held out.

    .venv/bin/python bench/bench_public.py [--data ../shared/data] [--embedders NAME ...]

(a) MMLU, 14,037 questions (the publisher's contaminated ones left out), split 70/30 by a
hash of each question's text within its subject; (b) the 809-prompt split with every call's
real cost, by 5-fold cross-validation (folds by text hash within each source data set);
(c) MT-Bench, 72 questions, 5-fold, a sanity check only. Training chooses the number of
clusters itself: the candidates are the powers of two up to one cluster per
``PROMPTS_PER_CLUSTER`` training prompts, judged on held-out training prompts by each rule of
``RULES``; the sweep trains every fixed count of ``--clusters`` as well. The embedders are
compared on every MMLU question (``--full-embedders``) or, where embedding 14,037 questions
is too slow, on a ``--sample`` share of each subject by 5-fold cross-validation. Embeddings
are cached under build/public-bench/. Prints the rows, writes build/public-bench/results.json
and the charts docs/images/results-*.png.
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

import public_embeddings  # noqa: E402
from public_embeddings import EMBEDDING_MODELS, cached_embeddings  # noqa: E402

from solvane import public_data  # noqa: E402
from solvane.checkpoints import Model  # noqa: E402
from solvane.evaluate import curve, plot_curve  # noqa: E402
from solvane.train import choose_n_clusters, fit  # noqa: E402
from solvane.train.clustering import training_points  # noqa: E402

# Launch list prices, USD per 1M tokens: GPT-4 Turbo (gpt-4-1106-preview) as its maker lists
# it; Mixtral-8x7B-Instruct as a serverless inference provider lists it (one price for input
# and output). The engine ranks by the blended price: 20 and 0.6.
MMLU_MODELS = (
    Model("gpt-4-1106-preview", 10.0, 30.0),
    Model("mistralai/Mixtral-8x7B-Instruct-v0.1", 0.6, 0.6),
)
HELD_OUT_SHARE = 0.3
N_FOLDS = 5
SWEEP = (4, 8, 16, 32, 64, 128, 256)
PROMPTS_PER_CLUSTER = 20
DEFAULT_RULE = "max likelihood"
DEFAULT_EMBEDDER = EMBEDDING_MODELS[0]
SAMPLE_SHARE = 0.1
SAMPLE_SWEEP = (4, 8, 16, 32)
RESULTS = ROOT / "build" / "public-bench" / "results.json"
IMAGES = ROOT / "docs" / "images"
METRIC_KEYS = ("apgr", "auc", "cpt_50", "cpt_80", "best_share_at_95")


def sample_mask(texts: tuple[str, ...], groups: tuple[str, ...], share: float) -> np.ndarray:
    """A share of each group's prompts, by a salted hash of the text, so the sample is
    independent of the held-out split (which hashes the bare text)."""
    if share >= 1.0:
        return np.ones(len(texts), dtype=bool)
    return public_data.held_out_mask([f"sample\x00{t}" for t in texts], groups, share)


def fold_labels(texts: list[str] | tuple[str, ...], groups: tuple[str, ...],
                n_folds: int) -> np.ndarray:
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


def candidates(n_prompts: int) -> list[int]:
    """2, 4, 8, ... up to one cluster per PROMPTS_PER_CLUSTER prompts (at least [2])."""
    top = max(2, n_prompts // PROMPTS_PER_CLUSTER)
    return [2 ** i for i in range(1, top.bit_length()) if 2 ** i <= top] or [2]


def choose(rule: str, embeddings: np.ndarray, scores: np.ndarray,
           models: tuple[Model, ...]) -> int:
    ks = candidates(len(embeddings))
    if len(ks) == 1:
        return ks[0]
    points = training_points(embeddings, "l2", "float32")
    selection = {"1-SE likelihood": "log_likelihood", "max likelihood": "log_likelihood_max",
                 "auc": "auc"}[rule]
    return choose_n_clusters(points, scores, ks, selection=selection, models=models)


RULES = ("1-SE likelihood", "max likelihood", "auc")


def summary(result: Any) -> dict[str, Any]:
    metrics = {k: result.metrics[k] for k in METRIC_KEYS}
    peak = int(np.nanargmax(result.quality))
    return {**metrics, "peak_quality": float(result.quality[peak]),
            "peak_cost": float(result.cost[peak]), "n_prompts": result.n_prompts,
            "single_models": {m: list(p) for m, p in result.single_models.items()},
            "oracle": list(result.oracle)}


def train(embeddings: np.ndarray, scores: np.ndarray, models: tuple[Model, ...], name: str,
          setting: str) -> Any:
    """A checkpoint with ``setting`` clusters: a count, or a rule of RULES choosing one."""
    k = int(setting) if setting.isdigit() else choose(setting, embeddings, scores, models)
    return fit(embeddings, scores, models, n_clusters=k, embedding_model=name)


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
        for label in (*RULES, *(str(k) for k in sweep)):
            started = time.perf_counter()
            checkpoint = train(train_x, train_y, models, name, label)
            result = curve(checkpoint, test_x, test_y)
            row = {"embedder": name, "setting": label, "n_clusters": checkpoint.n_clusters,
                   "seconds": round(time.perf_counter() - started, 1), **summary(result)}
            rows.append(row)
            print(json.dumps({k: row[k] for k in ("embedder", "setting", "n_clusters", "apgr",
                                                  "cpt_50", "cpt_80", "best_share_at_95")}),
                  flush=True)
            if name == DEFAULT_EMBEDDER and label == DEFAULT_RULE:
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
                               DEFAULT_RULE)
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


def sample_comparison(data: Path, embedders: list[str], share: float) -> dict[str, Any]:
    """Every embedder on the same share of each subject, 5-fold: mean held-out figures per
    fixed cluster count and for the default rule."""
    benchmark = public_data.read_mmlu(data / "routellm-mmlu").with_prices(MMLU_MODELS)
    rows = np.flatnonzero(sample_mask(benchmark.texts, benchmark.groups, share))
    sample = benchmark.subset(rows)
    folds = fold_labels(sample.texts, sample.groups, N_FOLDS)
    models = sample.models
    assert models is not None
    results = []
    for name in embedders:
        vectors = cached_embeddings(name, benchmark.texts, rows)
        for label in (DEFAULT_RULE, *(str(k) for k in SAMPLE_SWEEP)):
            per_fold = []
            for fold in range(N_FOLDS):
                test = folds == fold
                checkpoint = train(vectors[~test], sample.scores[~test], models, name, label)
                per_fold.append({"n_clusters": checkpoint.n_clusters,
                                 **summary(curve(checkpoint, vectors[test],
                                                 sample.scores[test]))})
            results.append({"embedder": name, "setting": label, "folds": per_fold, **{
                key: _mean([f[key] for f in per_fold]) for key in (*METRIC_KEYS, "n_clusters")}})
            print(json.dumps({k: v for k, v in results[-1].items() if k != "folds"}), flush=True)
    return {"n_prompts": len(sample), "share": share, "rows": results}


def _mean(values: list[float | None]) -> float | None:
    known = [v for v in values if v is not None]
    return float(np.mean(known)) if len(known) == len(values) else None


def sweep_chart(rows: list[dict[str, Any]], path: Path, title: str) -> None:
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
    ticks = sorted({int(r["n_clusters"]) for r in rows if r["setting"].isdigit()})
    for ax, label in ((left, "APGR (held out)"), (right, "calls to GPT-4 at 95% of its quality")):
        ax.set_xscale("log", base=2)
        ax.set_xticks(ticks, [str(k) for k in ticks])
        ax.set_xlabel("clusters")
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
    left.legend(fontsize=8)
    figure.suptitle(title)
    figure.savefig(path, dpi=150)


def draw_sweeps(results: dict[str, Any], share: float) -> None:
    if "mmlu" in results:
        sweep_chart(results["mmlu"]["rows"], IMAGES / "results-mmlu-sweep.png",
                    f"MMLU, {results['mmlu']['held_out']} held-out questions: the figures by "
                    "cluster count")
    if "sample" in results:
        sweep_chart(results["sample"]["rows"], IMAGES / "results-mmlu-embedders.png",
                    f"MMLU, {results['sample']['n_prompts']} questions ({share:.0%} of each "
                    "subject), mean of 5 folds: the figures by embedder and cluster count")


def _cell(value: float | None, spec: str = ".3f") -> str:
    return "-" if value is None else format(value, spec)


def _share(value: float | None) -> str:
    return "-" if value is None else f"{value:.1%}"


def markdown_tables(results: dict[str, Any]) -> str:
    """The results page's tables, from results.json."""
    head = ("| embedder | clusters | APGR | CPT(50%) | CPT(80%) | calls at 95% |\n"
            "|---|---|---|---|---|---|")
    lines = []

    def row(name: str, clusters: str, r: dict[str, Any]) -> str:
        return (f"| {name.split('/')[-1]} | {clusters} | {_cell(r['apgr'])} | "
                f"{_share(r['cpt_50'])} | {_share(r['cpt_80'])} | "
                f"{_share(r['best_share_at_95'])} |")

    if "mmlu" in results:
        lines += ["MMLU, held out:", "", head]
        for r in results["mmlu"]["rows"]:
            label = (r["setting"] if r["setting"].isdigit()
                     else f"{r['n_clusters']} ({r['setting']})")
            lines.append(row(r["embedder"], label, r))
        first = results["mmlu"]["rows"][0]
        (cheap, cheap_q), (best, best_q) = sorted(
            ((m, p[1]) for m, p in first["single_models"].items()), key=lambda mp: mp[1])
        random_95 = (0.95 * best_q - cheap_q) / (best_q - cheap_q)
        lines += ["", f"Single models: {cheap} {cheap_q:.4f}, {best} {best_q:.4f}; oracle "
                  f"{first['oracle'][1]:.4f} at {first['oracle'][0]:.3g}; random mix: APGR 0.5, "
                  f"CPT(x%) = x%, calls at 95% {random_95:.1%}.", ""]
    if "sample" in results:
        lines += [f"MMLU sample ({results['sample']['n_prompts']} questions), mean of 5 folds:",
                  "", head]
        for r in results["sample"]["rows"]:
            label = r["setting"] if r["setting"].isdigit() else (
                f"{r['n_clusters']:.1f} on average ({r['setting']})")
            lines.append(row(r["embedder"], label, r))
        lines.append("")
    for key in ("per-model", "mt-bench"):
        if key not in results:
            continue
        lines += [f"{key}, mean of 5 folds:", "",
                  "| embedder | clusters per fold | APGR | CPT(50%) | CPT(80%) | calls at 95% | "
                  "peak quality | its cost |", "|---|---|---|---|---|---|---|---|"]
        for r in results[key]["rows"]:
            ks = ", ".join(str(f["n_clusters"]) for f in r["folds"])
            lines.append(f"| {r['embedder'].split('/')[-1]} | {ks} | {_cell(r['apgr'])} | "
                         f"{_share(r['cpt_50'])} | {_share(r['cpt_80'])} | "
                         f"{_share(r['best_share_at_95'])} | {_cell(r['peak_quality'], '.4f')} | "
                         f"{_cell(r['peak_cost'], '.3g')} |")
        first = results[key]["rows"][0]["folds"]
        singles = {m: (np.mean([f["single_models"][m][0] for f in first]),
                       np.mean([f["single_models"][m][1] for f in first]))
                   for m in first[0]["single_models"]}
        oracle = (np.mean([f["oracle"][0] for f in first]),
                  np.mean([f["oracle"][1] for f in first]))
        lines += ["", "Single models (mean of folds): " + ", ".join(
            f"{m} {q:.4f} at {c:.3g}" for m, (c, q) in singles.items())
            + f"; oracle {oracle[1]:.4f} at {oracle[0]:.3g}.", ""]
    return "\n".join(lines)


def merged(previous: dict[str, Any], new: dict[str, Any]) -> dict[str, Any]:
    """The new results over the previous ones; rows of other embedders or settings stay."""
    out = {**previous, **new}
    for key, part in new.items():
        if isinstance(part, dict) and "rows" in part and "rows" in previous.get(key, {}):
            fresh = {(r["embedder"], r.get("setting")) for r in part["rows"]}
            kept = [r for r in previous[key]["rows"]
                    if (r["embedder"], r.get("setting")) not in fresh]
            out[key] = {**part, "rows": kept + part["rows"]}
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=ROOT.parent / "shared" / "data")
    parser.add_argument("--full-embedders", nargs="+", default=[DEFAULT_EMBEDDER],
                        help="embedders run on every MMLU question and on (b) and (c)")
    parser.add_argument("--embedders", nargs="+", default=list(EMBEDDING_MODELS),
                        help="embedders compared on the --sample share of MMLU")
    parser.add_argument("--sample", type=float, default=SAMPLE_SHARE)
    parser.add_argument("--clusters", type=int, nargs="+", default=list(SWEEP))
    parser.add_argument("--only", choices=("mmlu", "sample", "per-model", "mt-bench"),
                        nargs="+", default=["mmlu", "sample", "per-model", "mt-bench"])
    parser.add_argument("--runtime", choices=("auto", "onnx", "sentence-transformers"),
                        default="auto", help="how the embedders run (default: ONNX Runtime "
                        "where the package knows an export, as solvane embed)")
    parser.add_argument("--tables", action="store_true",
                        help="print the tables of the last results.json and stop")
    args = parser.parse_args()
    if args.tables:
        results = json.loads(RESULTS.read_text())
        print(markdown_tables(results))
        draw_sweeps(results, args.sample)
        return 0
    public_embeddings.RUNTIME = args.runtime
    if not args.data.is_dir():
        parser.error(f"{args.data} is not a folder: pass --data with the public data")
    IMAGES.mkdir(parents=True, exist_ok=True)
    results: dict[str, Any] = {"machine": f"{platform.machine()} {platform.processor()} "
                               f"{os.cpu_count()} CPUs, Python {platform.python_version()}",
                               "default_rule": DEFAULT_RULE,
                               "prompts_per_cluster": PROMPTS_PER_CLUSTER}
    if "mmlu" in args.only:
        results["mmlu"] = mmlu(args.data, args.full_embedders, tuple(args.clusters))
    if "sample" in args.only:
        results["sample"] = sample_comparison(args.data, args.embedders, args.sample)
    draw_sweeps(results, args.sample)
    if "per-model" in args.only:
        split = public_data.read_per_model_results(args.data / "routerarena-sub10",
                                                   clip_scores=True)
        results["per-model"] = cross_validated(
            split, args.embedders, True, "results-809-prompts.png",
            "809-prompt split, real cost per call")
        results["per-model"]["price_error"] = public_data.price_error(split)
    if "mt-bench" in args.only:
        bench = public_data.read_mt_bench(args.data / "routellm-mt-bench").with_prices(MMLU_MODELS)
        results["mt-bench"] = cross_validated(bench, args.embedders, False, None, "MT-Bench")
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    previous = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    RESULTS.write_text(json.dumps(merged(previous, results), indent=2) + "\n")
    print(f"wrote {RESULTS}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
