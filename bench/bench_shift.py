"""New traffic measured on public benchmarks' real outcomes: does the distance score see it, and
what does the out-of-distribution policy do for a mix of old and new traffic?

    .venv/bin/python bench/bench_shift.py [--data ../shared/data] [--embedders NAME ...]
                                         [--seeds 0 1 2] [--clusters 64] [--tables]

Every checkpoint is trained on the training side of the MMLU hash split (bench_public.py's
70/30 split by each question's text within its subject), at ``--clusters`` clusters, once per
k-means seed, and records its held-out distance statistics as ``solvane train`` does. Then:

- in-domain: the cost-quality figures on the held-out MMLU questions (the embedder table);
- shift "809-prompt set": the held-out MMLU questions against the 809 prompts of the other
  benchmark (competition maths, code, reading, ...): AUROC of ``distance_quantile``, overall and
  per cluster; and a 70/30 mix of held-out MMLU and those prompts, where the 809 prompts'
  outcomes are those of that benchmark's stronger model (gemini-2.0-flash-001) in the strong
  model's place and of its weaker one (claude-3-haiku) in the weak model's: real outcomes of
  other models in the same roles, since the MMLU models were not run on them;
- shift "MMLU maths held out": a second checkpoint trained without the maths subjects
  (``MATHS``); its own held-out questions against every maths question (real outcomes of the
  same two models): AUROC and a 70/30 mix;
- shift "MT-Bench": the held-out MMLU questions against MT-Bench's 72 first turns: AUROC.

Each mix is routed without and with ``OutOfDistribution(above=..., route_to="best")`` (the
best model here is GPT-4) for every threshold of ``THRESHOLDS``. Embeddings are cached under
build/public-bench/embeddings/ (bench_public.py's cache). Prints the rows, writes
build/public-bench/shift.json; ``--tables`` prints the markdown tables of that file.
"""

from __future__ import annotations

import argparse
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
from bench_public import HELD_OUT_SHARE, MMLU_MODELS, sample_mask  # noqa: E402
from public_embeddings import EMBEDDING_MODELS, INT8_EXPORTS  # noqa: E402

from solvane import public_data  # noqa: E402
from solvane.checkpoints import engine_for  # noqa: E402
from solvane.evaluate import curve  # noqa: E402
from solvane.evaluate.outcomes import _routing_points  # noqa: E402
from solvane.evaluate.shifted import auroc, prompt_quantiles  # noqa: E402
from solvane.ood import OutOfDistribution, distance_quantile  # noqa: E402
from solvane.train import fit  # noqa: E402

RESULTS = ROOT / "build" / "public-bench" / "shift.json"
MATHS = ("abstract_algebra", "college_mathematics", "elementary_mathematics",
         "high_school_mathematics", "high_school_statistics")
SHIFTED_SHARE = 0.3
MMLU_LIKE = ("MMLU", "ArcMMLU")
THRESHOLDS = (0.9, 0.95, 0.99)
SEEDS = (0, 1, 2)
CLUSTERS = 64
# The 809-prompt set's models in the roles of MMLU's: stronger for GPT-4, weaker for Mixtral.
ROLES = {"gpt-4-1106-preview": "gemini-2.0-flash-001",
         "mistralai/Mixtral-8x7B-Instruct-v0.1": "claude-3-haiku-20240307"}
METRICS = ("apgr", "cpt_50", "cpt_80", "best_share_at_95")


def vectors(name: str, variant: str, texts: tuple[str, ...],
            rows: np.ndarray | None = None) -> np.ndarray:
    """Embeddings of ``texts`` (of ``texts[rows]``, read from the whole set's cache when
    there is one)."""
    if variant == "int8":
        whole = public_embeddings.cached_int8_embeddings(name, texts)
        return whole if rows is None else whole[rows]
    return public_embeddings.cached_embeddings(name, texts, rows)


def role_scores(arena: public_data.PublicBenchmark, model_ids: tuple[str, ...]) -> np.ndarray:
    """The 809 prompts' outcomes in the columns of the MMLU models, by role."""
    column = {m: j for j, m in enumerate(arena.model_ids)}
    return np.column_stack([arena.scores[:, column[ROLES[m]]] for m in model_ids])


def mix_rows(n_in: int, n_shifted: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Rows of each set for a mix with SHIFTED_SHARE of shifted prompts, as large as both
    sets allow."""
    rng = np.random.default_rng(seed)
    want_shifted = int(round(n_in * SHIFTED_SHARE / (1 - SHIFTED_SHARE)))
    if want_shifted <= n_shifted:
        return np.arange(n_in), np.sort(rng.choice(n_shifted, want_shifted, replace=False))
    want_in = int(round(n_shifted * (1 - SHIFTED_SHARE) / SHIFTED_SHARE))
    return np.sort(rng.choice(n_in, want_in, replace=False)), np.arange(n_shifted)


def figures(result: Any) -> dict[str, Any]:
    return {k: result.metrics[k] for k in METRICS}


def per_cluster_quantiles(checkpoint: Any, stats: Any, embeddings: np.ndarray) -> np.ndarray:
    routed = engine_for(checkpoint).route_batch_arrays(_routing_points(checkpoint, embeddings))
    return np.array([distance_quantile(stats, int(c), float(d), per_cluster=True)
                     for c, d in zip(routed["cluster_id"], routed["cluster_distance"])])


def separation(checkpoint: Any, stats: Any, held: np.ndarray,
               shifted: np.ndarray) -> dict[str, Any]:
    held_q, shifted_q = (prompt_quantiles(checkpoint, stats, x) for x in (held, shifted))
    held_c, shifted_c = (per_cluster_quantiles(checkpoint, stats, x) for x in (held, shifted))
    return {"auroc": auroc(held_q, shifted_q), "auroc_per_cluster": auroc(held_c, shifted_c),
            "flagged_held_out": {str(t): float((held_q > t).mean()) for t in THRESHOLDS},
            "flagged_shifted": {str(t): float((shifted_q > t).mean()) for t in THRESHOLDS}}


def mix(checkpoint: Any, stats: Any, held: tuple[np.ndarray, np.ndarray],
        shifted: tuple[np.ndarray, np.ndarray], seed: int) -> dict[str, Any]:
    rows_in, rows_shifted = mix_rows(len(held[0]), len(shifted[0]), seed)
    x = np.vstack([held[0][rows_in], shifted[0][rows_shifted]])
    y = np.vstack([held[1][rows_in], shifted[1][rows_shifted]])
    out: dict[str, Any] = {"n_held_out": len(rows_in), "n_shifted": len(rows_shifted),
                           "without": figures(curve(checkpoint, x, y))}
    for threshold in THRESHOLDS:
        policy = OutOfDistribution(above=threshold, route_to="best")
        out[f"above {threshold}"] = figures(curve(checkpoint, x, y,
                                                  out_of_distribution=(stats, policy)))
    return out


def train(x: np.ndarray, y: np.ndarray, models: Any, name: str, seed: int,
          k: int) -> tuple[Any, Any]:
    reports: list[Any] = []
    checkpoint = fit(x, y, models, n_clusters=k, random_state=seed, embedding_model=name,
                     report=reports.append)
    return checkpoint, reports[0].distance_stats


def run_variant(data: dict[str, Any], name: str, variant: str, seeds: tuple[int, ...],
                k: int) -> dict[str, Any]:
    mmlu, arena, mt, rows = data["mmlu"], data["arena"], data["mt"], data["rows"]
    started = time.perf_counter()
    x = vectors(name, variant, data["all_texts"], rows)
    x_arena, x_mt = vectors(name, variant, arena.texts), vectors(name, variant, mt.texts)
    embedding_seconds = time.perf_counter() - started
    held = public_data.held_out_mask(mmlu.texts, mmlu.groups, HELD_OUT_SHARE)
    maths = np.isin(np.array(mmlu.groups), MATHS)
    arena_y = role_scores(arena, mmlu.model_ids)
    # The 809 prompts without those drawn from MMLU and its derivatives.
    other = np.array([not g.startswith(MMLU_LIKE) for g in arena.groups])
    runs = []
    for seed in seeds:
        checkpoint, stats = train(x[~held], mmlu.scores[~held], mmlu.models, name, seed, k)
        test = (x[held], mmlu.scores[held])
        run: dict[str, Any] = {
            "seed": seed,
            "in_domain": figures(curve(checkpoint, *test)),
            "arena": {**separation(checkpoint, stats, test[0], x_arena),
                      "mix": mix(checkpoint, stats, test, (x_arena, arena_y), seed)},
            "arena_other": {**separation(checkpoint, stats, test[0], x_arena[other]),
                            "mix": mix(checkpoint, stats, test,
                                       (x_arena[other], arena_y[other]), seed)},
            "mt_bench": separation(checkpoint, stats, test[0], x_mt),
        }
        train_rows, test_rows = ~held & ~maths, held & ~maths
        without_maths, maths_stats = train(x[train_rows], mmlu.scores[train_rows], mmlu.models,
                                            name, seed, k)
        own = (x[test_rows], mmlu.scores[test_rows])
        run["maths"] = {**separation(without_maths, maths_stats, own[0], x[maths]),
                        "mix": mix(without_maths, maths_stats, own,
                                   (x[maths], mmlu.scores[maths]), seed)}
        runs.append(run)
        print(json.dumps({"embedder": name, "variant": variant, "seed": seed,
                          "in_domain_apgr": run["in_domain"]["apgr"],
                          "auroc_arena": run["arena"]["auroc"],
                          "auroc_maths": run["maths"]["auroc"],
                          "auroc_mt": run["mt_bench"]["auroc"]}), flush=True)
    return {"embedder": name, "variant": variant, "clusters": k, "sample": data["sample"],
            "n_prompts": len(mmlu),
            "embedding_seconds": round(embedding_seconds, 1), "runs": runs}


def _spread(values: list[float | None], spec: str) -> str:
    known = [v for v in values if v is not None]
    if len(known) < len(values) or not known:
        return "-"
    if len(known) == 1:
        return format(known[0], spec)
    return f"{format(float(np.mean(known)), spec)} ± {format(float(np.std(known)), spec)}"


def _share(values: list[float | None]) -> str:
    known = [v for v in values if v is not None]
    if len(known) < len(values) or not known:
        return "-"
    text = f"{100 * np.mean(known):.1f}%"
    return text if len(known) == 1 else f"{text} ± {100 * np.std(known):.1f}"


def summary_table(results: dict[str, Any], shift: str = "arena_other",
                  threshold: float = 0.95) -> str:
    """One row per embedder: in-domain quality, the AUROC of every shift, and one mix without
    and with the policy; mean ± standard deviation over seeds."""
    head = ("| embedder | APGR | CPT(50%) | CPT(80%) | calls at 95% | AUROC: 809 set | 809 "
            "without MMLU-like | MMLU maths | MT-Bench | mix APGR without / with | mix calls "
            "at 95% without / with |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    key = f"above {threshold}"
    for r in results["rows"]:
        runs = r["runs"]

        def values(*path: str) -> list[Any]:
            out = []
            for run in runs:
                value: Any = run
                for part in path:
                    value = value.get(part) if isinstance(value, dict) else None
                out.append(value)
            return out

        share = r.get("sample", 1.0)
        name = (f"{r['embedder'].split('/')[-1]} {r['variant']}, {r['clusters']} clusters"
                + ("" if share >= 1.0 else f", {share:.0%} of MMLU"))
        aurocs = [_spread(values(s, "auroc"), ".3f")
                  for s in ("arena", "arena_other", "maths", "mt_bench")]
        lines.append(
            f"| {name} | {_spread(values('in_domain', 'apgr'), '.3f')} | "
            f"{_share(values('in_domain', 'cpt_50'))} | {_share(values('in_domain', 'cpt_80'))}"
            f" | {_share(values('in_domain', 'best_share_at_95'))} | " + " | ".join(aurocs)
            + f" | {_spread(values(shift, 'mix', 'without', 'apgr'), '.3f')} / "
            f"{_spread(values(shift, 'mix', key, 'apgr'), '.3f')} | "
            f"{_share(values(shift, 'mix', 'without', 'best_share_at_95'))} / "
            f"{_share(values(shift, 'mix', key, 'best_share_at_95'))} |")
    return "\n".join(lines)


def markdown_tables(results: dict[str, Any], threshold: float = 0.95) -> str:
    """The results page's tables: in-domain quality, separation, and the mixes."""
    rows = results["rows"]

    def label(r: dict[str, Any]) -> str:
        share = r.get("sample", 1.0)
        where = "" if share >= 1.0 else f", {share:.0%} of MMLU"
        return f"{r['embedder'].split('/')[-1]} {r['variant']} ({r['clusters']} clusters{where})"

    def over_runs(r: dict[str, Any], *path: str) -> list[Any]:
        values = []
        for run in r["runs"]:
            value: Any = run
            for key in path:
                value = value[key]
            values.append(value)
        return values

    lines = ["In-domain (MMLU, held out), mean ± standard deviation over k-means seeds:", "",
             "| embedder | APGR | CPT(50%) | CPT(80%) | calls at 95% |", "|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {label(r)} | {_spread(over_runs(r, 'in_domain', 'apgr'), '.3f')} | "
                     f"{_share(over_runs(r, 'in_domain', 'cpt_50'))} | "
                     f"{_share(over_runs(r, 'in_domain', 'cpt_80'))} | "
                     f"{_share(over_runs(r, 'in_domain', 'best_share_at_95'))} |")
    shifts = (("arena", "809-prompt set"), ("arena_other", "809-prompt set without MMLU-like"),
              ("maths", "MMLU maths held out"), ("mt_bench", "MT-Bench"))
    lines += ["", "Separation: AUROC of distance_quantile, shifted against held-out prompts "
              "(overall; per cluster in brackets):", "",
              "| embedder | " + " | ".join(t for _, t in shifts) + " |",
              "|---|" + "---|" * len(shifts)]
    for r in rows:
        cells = [f"{_spread(over_runs(r, s, 'auroc'), '.3f')} "
                 f"({_spread(over_runs(r, s, 'auroc_per_cluster'), '.3f')})"
                 if s in r["runs"][0] else "-" for s, _ in shifts]
        lines.append(f"| {label(r)} | " + " | ".join(cells) + " |")
    thresholds = [f"above {t}" for t in THRESHOLDS]
    for shift, title in (("arena", "809-prompt set (outcomes by role)"),
                         ("arena_other", "809-prompt set without MMLU-like (outcomes by role)"),
                         ("maths", "MMLU maths held out")):
        lines += ["", f"70/30 mix of held-out MMLU and {title}: without the policy, and "
                  "routing beyond the " + ", ".join(f"{t:g}" for t in THRESHOLDS)
                  + " quantile to the best model (flagged: at " + f"{threshold:g}):", "",
                  "| embedder | flagged held-out | flagged shifted | APGR: without | "
                  + " | ".join(f"{t:g}" for t in THRESHOLDS) + " | calls at 95%: without | "
                  + " | ".join(f"{t:g}" for t in THRESHOLDS) + " |",
                  "|---|---|---|---|" + "---|" * len(THRESHOLDS) + "---|"
                  + "---|" * len(THRESHOLDS)]
        for r in rows:
            if shift not in r["runs"][0]:
                continue
            apgr = [_spread(over_runs(r, shift, "mix", k, "apgr"), ".3f")
                    for k in ("without", *thresholds)]
            calls = [_share(over_runs(r, shift, "mix", k, "best_share_at_95"))
                     for k in ("without", *thresholds)]
            lines.append(
                f"| {label(r)} | {_share(over_runs(r, shift, 'flagged_held_out', str(threshold)))}"
                f" | {_share(over_runs(r, shift, 'flagged_shifted', str(threshold)))} | "
                + " | ".join(apgr) + " | " + " | ".join(calls) + " |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=ROOT.parent / "shared" / "data")
    parser.add_argument("--embedders", nargs="+", default=list(EMBEDDING_MODELS))
    parser.add_argument("--int8", nargs="*", default=list(INT8_EXPORTS),
                        help="embedders also measured with their published int8 export")
    parser.add_argument("--seeds", type=int, nargs="+", default=list(SEEDS))
    parser.add_argument("--clusters", type=int, default=CLUSTERS)
    parser.add_argument("--sample", type=float, default=1.0,
                        help="a share of each MMLU subject (bench_public.py's sample) in place "
                        "of every question, where embedding them all is too slow")
    parser.add_argument("--results", type=Path, default=RESULTS,
                        help=f"the results file, read and extended (default {RESULTS})")
    parser.add_argument("--tables", action="store_true",
                        help="print the tables of the last --results and stop")
    parser.add_argument("--summary", action="store_true",
                        help="print the one-row-per-embedder table of the last --results and stop")
    args = parser.parse_args()
    if args.tables or args.summary:
        results = json.loads(args.results.read_text())
        print(summary_table(results) if args.summary else markdown_tables(results))
        return 0
    if not args.data.is_dir():
        parser.error(f"{args.data} is not a folder: pass --data with the public data")
    mmlu = public_data.read_mmlu(args.data / "routellm-mmlu").with_prices(MMLU_MODELS)
    rows = np.flatnonzero(sample_mask(mmlu.texts, mmlu.groups, args.sample))
    data = {
        "all_texts": mmlu.texts, "rows": None if args.sample >= 1.0 else rows,
        "sample": args.sample, "mmlu": mmlu.subset(rows),
        "arena": public_data.read_per_model_results(args.data / "routerarena-sub10",
                                                    clip_scores=True),
        "mt": public_data.read_mt_bench(args.data / "routellm-mt-bench"),
    }
    variants = [(name, "fp32") for name in args.embedders]
    variants += [(name, "int8") for name in args.int8 if name in args.embedders]
    previous = json.loads(args.results.read_text()) if args.results.exists() else {"rows": []}
    rows_by_setting = {(r["embedder"], r["variant"], r.get("sample", 1.0)): r
                       for r in previous["rows"]}
    for name, variant in variants:
        rows_by_setting[(name, variant, args.sample)] = run_variant(
            data, name, variant, tuple(args.seeds), args.clusters)
        results = {"machine": f"{platform.machine()} {platform.processor()} "
                   f"{os.cpu_count()} CPUs, Python {platform.python_version()}",
                   "maths": list(MATHS), "shifted_share": SHIFTED_SHARE,
                   "rows": list(rows_by_setting.values())}
        args.results.parent.mkdir(parents=True, exist_ok=True)
        args.results.write_text(json.dumps(results, indent=2) + "\n")
    print(markdown_tables(results))
    print(f"wrote {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
