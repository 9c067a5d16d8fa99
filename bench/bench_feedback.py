"""Learning from routed traffic on real public outcomes: a checkpoint trained on some MMLU
subjects serves the others, with bandit feedback, and is updated every 100 feedback events.

The shift: a checkpoint trained on the humanities and social sciences (GPT-4 against Mixtral,
all-MiniLM-L6-v2 embeddings on ONNX Runtime, cached under build/) and calibrated on held-out
prompts of those subjects to keep 95% of GPT-4's quality routes a stream of the other
subjects (STEM and the rest) at that bias. Only the answering model's outcome is fed back, as
in production. Every 100 events the checkpoint is updated with its decisions and feedback;
after each update the benchmark measures, with full information on prompts the stream never
showed: the stream kind's quality and GPT-4 share at the calibrated bias, its quality at
cost_bias 0, its APGR, and the old traffic's APGR. Variants:

- ``frozen``: no update.
- ``naive``: every outcome added once to its cluster's counts (the plain count update).
- ``counts``: ``solvane update`` without exploration.
- ``explore``: ``solvane update`` with 10% exploration (``router.explore: 0.1``).
- ``new-clusters``: as ``explore``, with ``--new-clusters``, updated every 500 events (a
  drifted cluster gets too few feedback prompts in 100 events to make a cluster of).

It also reports the feedback events until the drift test flags the clusters that drifted
(frozen checkpoint, a look every 100 events), the clusters flagged falsely when the stream is
held-out traffic of the training kind, and the update's throughput (decisions/s) on a large
multi-file log, in this process and on a local Dask cluster.

    PYTHONPATH=build/dev/python:. .venv/bin/python bench/bench_feedback.py [--seeds 3]

Writes build/feedback-bench/results-STREAM.json and docs/images/feedback-curves-STREAM.png.
"""

from __future__ import annotations

import argparse
import json
import random
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from public_embeddings import cached_embeddings  # noqa: E402

from solvane import Model, public_data  # noqa: E402
from solvane.evaluate import calibrate, curve  # noqa: E402
from solvane.feedback import (  # noqa: E402
    checkpoint_sha256,
    decision_record,
    drift_tests,
    explore,
    feedback_record,
    json_line,
)
from solvane.sections import SectionedCheckpoint, write_sectioned  # noqa: E402
from solvane.train import (  # noqa: E402
    assign_clusters,
    checkpoint_counts,
    count_log,
    fit,
    read_feedback,
    update,
    with_counts,
)
from solvane.train.counting import OutcomeCounts  # noqa: E402
from solvane.train.offpolicy import winners  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT.parent.parent / "shared" / "data"
RESULTS = ROOT / "build" / "feedback-bench" / "results-{stream}.json"
IMAGE = ROOT / "docs" / "images" / "feedback-curves-{stream}.png"
EMBEDDER = "sentence-transformers/all-MiniLM-L6-v2"
# The same launch list prices as bench_public.py (USD per 1M tokens).
MODELS = (Model("gpt-4-1106-preview", 10.0, 30.0),
          Model("mistralai/Mixtral-8x7B-Instruct-v0.1", 0.6, 0.6))
TRAINING_SUBJECTS = {
    # humanities
    "formal_logic", "high_school_european_history", "high_school_us_history",
    "high_school_world_history", "international_law", "jurisprudence", "logical_fallacies",
    "moral_disputes", "moral_scenarios", "philosophy", "prehistory", "professional_law",
    "world_religions",
    # social sciences
    "econometrics", "high_school_geography", "high_school_government_and_politics",
    "high_school_macroeconomics", "high_school_microeconomics", "high_school_psychology",
    "human_sexuality", "professional_psychology", "public_relations", "security_studies",
    "sociology", "us_foreign_policy",
}
# The STEM subjects, for a sharper shift (--stream stem): the models' gap differs most there.
STEM_SUBJECTS = {
    "abstract_algebra", "anatomy", "astronomy", "college_biology", "college_chemistry",
    "college_computer_science", "college_mathematics", "college_physics", "computer_security",
    "conceptual_physics", "electrical_engineering", "elementary_mathematics",
    "high_school_biology", "high_school_chemistry", "high_school_computer_science",
    "high_school_mathematics", "high_school_physics", "high_school_statistics",
    "machine_learning",
}
N_CLUSTERS = 64
TARGET = 0.95
EVENTS = 2000
EVERY = 100
EXPLORE = 0.1
ALPHA = 0.01
VARIANTS = {
    "frozen": {"share": 0.0},
    "naive": {"share": 0.0},
    "counts": {"share": 0.0},
    "explore": {"share": EXPLORE},
    # New clusters need a few dozen feedback prompts of a drifted cluster in one update.
    "new-clusters": {"share": EXPLORE, "new_clusters": True, "every": 500},
}


def split(data: Path, stream: str = "rest") -> dict[str, Any]:
    """Training, held-out old-kind, stream and evaluation prompts with their embeddings; the
    stream is every other subject ("rest") or the STEM subjects ("stem")."""
    bench = public_data.read_mmlu(data / "routellm-mmlu").with_prices(MODELS)
    order = [bench.model_ids.index(m.model_id) for m in MODELS]
    embeddings = cached_embeddings(EMBEDDER, list(bench.texts))
    scores = bench.scores[:, order]
    old = np.array([g in TRAINING_SUBJECTS for g in bench.groups])
    new = ~old if stream == "rest" else np.array([g in STEM_SUBJECTS for g in bench.groups])
    held = public_data.held_out_mask(bench.texts, bench.groups, 0.3)
    parts = {"train": old & ~held, "old": old & held, "stream": new & ~held,
             "eval": new & held}
    return {name: (embeddings[mask], scores[mask]) for name, mask in parts.items()}


def train(parts: dict[str, Any]) -> tuple[SectionedCheckpoint, float]:
    embeddings, scores = parts["train"]
    reports: list[Any] = []
    checkpoint = fit(embeddings, scores, MODELS, n_clusters=N_CLUSTERS, embedding_model=EMBEDDER,
                     report=reports.append)
    bias = calibrate(checkpoint, *parts["old"], min_relative_quality=TARGET).cost_bias
    return SectionedCheckpoint(checkpoint, reports[0].sections()), float(bias)


def measure(checkpoint: Any, parts: dict[str, Any], bias: float) -> dict[str, float]:
    """Full-information measures on prompts the stream never showed."""
    new = curve(checkpoint, *parts["eval"])
    at = curve(checkpoint, *parts["eval"], cost_biases=[bias, 0.0])
    old = curve(checkpoint, *parts["old"])
    return {
        "quality": float(at.quality[0]), "quality_at_0": float(at.quality[1]),
        "dearest_share": float(at.shares[MODELS[0].model_id][0]),
        "apgr": float(new.metrics["apgr"]), "old_apgr": float(old.metrics["apgr"]),
        "n_clusters": checkpoint.n_clusters,
    }


def route_round(checkpoint: Any, sha: str, embeddings: np.ndarray, scores: np.ndarray,
                bias: float, share: float, rng: random.Random, first: int,
                with_embedding: bool) -> tuple[list[dict], list[dict]]:
    """Routes a batch, explores, and feeds back only the answering model's outcome."""
    ids = [m.model_id for m in checkpoint.models]
    clusters = assign_clusters(checkpoint, embeddings)
    routed = winners(checkpoint, bias)
    decisions, feedback = [], []
    for i, cluster in enumerate(clusters):
        choice = explore(ids[routed[cluster]], ids, share, rng)
        decision_id = f"e{first + i}"
        decisions.append(decision_record(
            decision_id=decision_id, checkpoint_sha256=sha, cluster_id=int(cluster),
            model=choice.model, cost_bias=bias, propensity=choice.propensity,
            explored=choice.explored, time=float(first + i),
            embedding=embeddings[i].tolist() if with_embedding else None))
        feedback.append(feedback_record(decision_id, score=float(scores[i, ids.index(choice.model)]),
                                        time=float(first + i)))
    return decisions, feedback


def write_lines(path: Path, records: list[dict]) -> Path:
    path.write_bytes(b"".join(json_line(r) for r in records))
    return path


def run_variant(name: str, start: SectionedCheckpoint, parts: dict[str, Any], bias: float,
                seed: int, folder: Path) -> dict[str, Any]:
    settings = VARIANTS[name]
    rng = random.Random(seed)
    embeddings, scores = parts["stream"]
    order = np.random.default_rng(seed).permutation(len(embeddings))[:EVENTS]
    current = start
    path = folder / f"{name}-{seed}-0.json"
    write_sectioned(current, path)
    curve_points = [{"events": 0, **measure(current.checkpoint, parts, bias)}]
    refused = 0
    every = settings.get("every", EVERY)
    for number, first in enumerate(range(0, len(order), every), start=1):
        rows = order[first:first + every]
        sha = checkpoint_sha256(path)
        decisions, feedback = route_round(current.checkpoint, sha, embeddings[rows], scores[rows],
                                          bias, settings["share"], rng, first,
                                          settings.get("new_clusters", False))
        log = write_lines(folder / f"{name}-{seed}-{number}.decisions.jsonl", decisions)
        answers = write_lines(folder / f"{name}-{seed}-{number}.feedback.jsonl", feedback)
        if name == "naive":
            counted = count_log(log, read_feedback([answers]), sha,
                                [m.model_id for m in MODELS], current.checkpoint.n_clusters)
            current = with_counts(current, checkpoint_counts(current).plus(
                OutcomeCounts(counted.n, counted.successes)))
        elif name != "frozen":
            result = update(path, [log], [answers],
                            new_clusters=settings.get("new_clusters", False), random_state=seed)
            if result.is_worse:
                refused += 1
            else:
                current = result.sectioned
        path = folder / f"{name}-{seed}-{number}.json"
        write_sectioned(current, path)
        curve_points.append({"events": first + len(rows),
                             **measure(current.checkpoint, parts, bias)})
    return {"points": curve_points, "refused": refused}


def first_flags(start: SectionedCheckpoint, embeddings: np.ndarray, scores: np.ndarray,
                bias: float, share: float, seed: int, events: int) -> dict[str, Any]:
    """A frozen checkpoint's drift test on cumulative bandit feedback, a look every 100
    events: the first look flagging each cluster, and the clusters whose outcomes differ
    with full information (all of the stream's prompts, every model) at the end."""
    checkpoint = start.checkpoint
    counts = checkpoint_counts(start)
    ids = [m.model_id for m in checkpoint.models]
    rng = random.Random(seed)
    order = np.random.default_rng(seed).permutation(len(embeddings))[:events]
    clusters = assign_clusters(checkpoint, embeddings[order])
    routed = winners(checkpoint, bias)
    n = np.zeros((len(ids), checkpoint.n_clusters))
    hits = np.zeros_like(n)
    flagged_at: dict[int, int] = {}
    ever: set[int] = set()
    for i, cluster in enumerate(clusters):
        choice = explore(ids[routed[cluster]], ids, share, rng)
        j = ids.index(choice.model)
        n[j, cluster] += 1
        hits[j, cluster] += scores[order[i], j]
        if (i + 1) % EVERY == 0 or i + 1 == len(clusters):
            p, _ = _tests(n, hits, counts)
            for c in np.nonzero((p < ALPHA).any(axis=0))[0]:
                flagged_at.setdefault(int(c), i + 1)
                ever.add(int(c))
    full_n = np.zeros_like(n)
    full_hits = np.zeros_like(n)
    for j in range(len(ids)):
        np.add.at(full_n[j], clusters, 1.0)
        np.add.at(full_hits[j], clusters, scores[order, j])
    p_full, _ = _tests(full_n, full_hits, counts)
    drifted = sorted(int(c) for c in np.nonzero((p_full < ALPHA).any(axis=0))[0])
    p_last, _ = _tests(n, hits, counts)
    return {"events": len(clusters), "drifted": drifted,
            "flagged_at": {str(c): flagged_at.get(c) for c in drifted},
            "traffic": {str(c): int(full_n[0, c]) for c in drifted},
            "ever_flagged": sorted(ever), "flagged_at_end": sorted(
                int(c) for c in np.nonzero((p_last < ALPHA).any(axis=0))[0])}


def _tests(n: np.ndarray, hits: np.ndarray, counts: Any) -> tuple[np.ndarray, np.ndarray]:
    return drift_tests(n, hits, counts.outcomes.counts, counts.outcomes.score_sums,
                       counts.prior_strengths[:, None], counts.prior_error_rates[:, None])


def throughput(start: SectionedCheckpoint, parts: dict[str, Any], bias: float,
               folder: Path, n_decisions: int, n_files: int) -> dict[str, float]:
    """The update's decisions/s on a log of ``n_decisions`` in ``n_files`` files (every
    decision with feedback), here and on a local Dask cluster."""
    embeddings, scores = parts["stream"]
    path = folder / "throughput.json"
    write_sectioned(start, path)
    sha = checkpoint_sha256(path)
    decisions, feedback = route_round(start.checkpoint, sha, embeddings, scores, bias, EXPLORE,
                                      random.Random(0), 0, False)
    logs, answers = [], []
    per_file = n_decisions // n_files
    for f in range(n_files):
        lines, fed = [], []
        for i in range(per_file):
            source = (f * per_file + i) % len(decisions)
            decision_id = f"t{f}-{i}"
            lines.append(json_line({**decisions[source], "decision_id": decision_id}))
            fed.append(json_line({**feedback[source], "decision_id": decision_id}))
        logs.append(folder / f"throughput-{f}.jsonl")
        logs[-1].write_bytes(b"".join(lines))
        answers.append(folder / f"throughput-{f}.feedback.jsonl")
        answers[-1].write_bytes(b"".join(fed))
    local = update(path, logs, answers)
    from solvane import distributed

    with distributed.connect(n_workers=4) as client:
        remote = update(path, logs, answers, client=client)
    return {"decisions": float(local.feedback.rows), "files": float(n_files),
            "local_per_s": local.decisions_per_second, "dask_per_s": remote.decisions_per_second}


def plot(results: dict[str, Any], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [("quality", "stream kind: quality at the calibrated bias"),
              ("quality_at_0", "stream kind: quality at cost_bias 0"),
              ("dearest_share", "stream kind: GPT-4 share at the calibrated bias"),
              ("apgr", "stream kind: APGR"), ("old_apgr", "training kind: APGR")]
    figure, axes = plt.subplots(1, len(panels), figsize=(4.2 * len(panels), 3.6))
    for ax, (key, title) in zip(axes, panels):
        for name, runs in results["variants"].items():
            events = [p["events"] for p in runs[0]["points"]]
            values = np.array([[p[key] for p in run["points"]] for run in runs])
            line, = ax.plot(events, values.mean(axis=0), label=name)
            ax.fill_between(events, values.min(axis=0), values.max(axis=0), alpha=0.15,
                            color=line.get_color())
        ax.set_title(title, fontsize=9)
        ax.set_xlabel("feedback events")
    axes[0].legend(fontsize=8)
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)


def table(results: dict[str, Any]) -> str:
    marks = sorted({m for m in (100, 500, 1000) if m < EVENTS} | {EVENTS})
    lines = ["| variant | quality at b* after " + " / ".join(map(str, marks))
             + " | quality at 0 | stream APGR | old APGR | GPT-4 share | refused | clusters |",
             "|---|---|---|---|---|---|---|---|"]
    for name, runs in results["variants"].items():
        def mean(key: str, events: int) -> float:
            # The last measure at or before ``events`` (a variant may update less often).
            return float(np.mean([[p[key] for p in run["points"] if p["events"] <= events][-1]
                                  for run in runs]))

        def spread(key: str) -> str:
            values = [run["points"][-1][key] for run in runs]
            return f"{np.mean(values):.3f} ({min(values):.3f}–{max(values):.3f})"

        lines.append(
            f"| {name} | " + " / ".join(f"{mean('quality', m):.3f}" for m in marks)
            + f" | {spread('quality_at_0')} | {spread('apgr')} | {spread('old_apgr')} | "
            f"{mean('dearest_share', EVENTS):.2f} | "
            f"{np.mean([run['refused'] for run in runs]):.1f} | "
            f"{mean('n_clusters', EVENTS):.0f} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DATA)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--events", type=int, default=2000,
                        help="feedback events per run (a multiple of 100)")
    parser.add_argument("--stream", choices=("rest", "stem"), default="rest",
                        help="the new kind: every other subject, or the STEM subjects")
    parser.add_argument("--throughput", type=int, default=500_000, metavar="N",
                        help="decisions in the throughput log (0: skip)")
    args = parser.parse_args()
    global EVENTS
    EVENTS = args.events
    parts = split(args.data, args.stream)
    start, bias = train(parts)
    print(f"trained: {start.checkpoint.n_clusters} clusters on {len(parts['train'][0])} "
          f"prompts; calibrated cost_bias {bias:g} ({TARGET:.0%} of GPT-4 on held-out "
          f"old-kind prompts); stream pool {len(parts['stream'][0])}, evaluation "
          f"{len(parts['eval'][0])}, held-out old {len(parts['old'][0])}", flush=True)
    results: dict[str, Any] = {"cost_bias": bias, "sizes": {k: len(v[0]) for k, v in parts.items()},
                               "variants": {}, "flags": {}}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        for name in VARIANTS:
            began = time.perf_counter()
            results["variants"][name] = [run_variant(name, start, parts, bias, seed, folder)
                                         for seed in range(args.seeds)]
            print(f"{name}: {time.perf_counter() - began:.0f} s", flush=True)
        for label, stream, share in (("stream", parts["stream"], 0.0),
                                     ("stream, 10% exploration", parts["stream"], EXPLORE),
                                     ("held-out old kind", parts["old"], 0.0)):
            results["flags"][label] = [first_flags(start, *stream, bias, share, seed,
                                                   len(stream[0])) for seed in range(args.seeds)]
        if args.throughput:
            results["throughput"] = throughput(start, parts, bias, folder, args.throughput, 8)
    results_path = Path(str(RESULTS).format(stream=args.stream))
    results_path.parent.mkdir(parents=True, exist_ok=True)
    results_path.write_text(json.dumps(results, indent=1))
    plot(results, Path(str(IMAGE).format(stream=args.stream)))
    print(table(results))
    for label, runs in results["flags"].items():
        for run in runs:
            print(f"{label}: {run['events']} events; drifted with full information "
                  f"{len(run['drifted'])} clusters; first flagged at {run['flagged_at']} "
                  f"(traffic {run['traffic']}); ever flagged {len(run['ever_flagged'])}, "
                  f"flagged at the end {len(run['flagged_at_end'])}")
    if "throughput" in results:
        print(f"throughput: {results['throughput']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
