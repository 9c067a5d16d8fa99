"""The two text embedders side by side: ONNX Runtime (the embed extra) and sentence-transformers
on PyTorch (the embed-torch extra), on the same model and texts.

    .venv/bin/python bench/bench_embed.py [--texts 1000] [--skip-install]
    .venv/bin/python bench/bench_embed.py --costs [--texts 1000] [--core 8]
        [--exports build/onnx-exports]

For each runtime: install time and size in a fresh virtual environment (pip's cache warm, as
on this machine kind), cold start (process start to the first vector), sentences per second
at 1 and 2 threads (batch 32, the process pinned with taskset to as many CPUs), one request's
latency (median) and the peak resident memory. Every measurement runs in a process of its
own; the texts are the first MMLU questions of ../shared/data (the bundled prompts where that
folder is missing). Prints a Markdown table and the machine, and writes
bench/results/bench_embed.json.

``--costs`` prices every known model, fp32 and int8, on ONNX Runtime on one core (taskset,
one thread): milliseconds per ~30-token prompt embedded alone (median of 200, as the
gateway embeds one request), texts per second in batches of 32 as ``solvane embed`` runs
them, the peak resident memory of the process and the size of the model file. The published
exports load by name; the others from folders ``solvane embed --export-onnx`` writes under
``--exports`` (made there first when missing). Writes bench/results/bench_embed_costs.json.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]
MMLU = ROOT.parent / "shared" / "data" / "routellm-mmlu" / "responses"
MODEL = "sentence-transformers/all-MiniLM-L6-v2"
RUNTIMES = {"onnx": "onnxruntime + tokenizers",
            "sentence-transformers": "sentence-transformers + torch"}
# The packages of each runtime at the pins of requirements-dev.txt.
PACKAGES = {"onnx": ("onnxruntime", "tokenizers", "huggingface_hub"),
            "sentence-transformers": ("torch", "sentence-transformers")}
LATENCY_REQUESTS = 200

CHILD = r"""
import json, resource, sys, time
started = float(sys.argv[1])
runtime, threads, n_texts, path = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
texts = json.load(open(path))[:n_texts]
if runtime == "sentence-transformers":
    import torch
    torch.set_num_threads(threads)
from solvane.embedding import load_embedder
embedder = load_embedder(sys.argv[6], runtime=runtime, threads=threads, batch_size=32)
embedder.embed(texts[:1])
cold = time.time() - started
begin = time.perf_counter()
embedder.embed(texts)
throughput = len(texts) / (time.perf_counter() - begin)
latencies = []
for text in texts[:%d]:
    begin = time.perf_counter()
    embedder.embed([text])
    latencies.append(time.perf_counter() - begin)
latencies.sort()
print(json.dumps({"cold_start_s": cold, "sentences_per_s": throughput,
                  "latency_p50_ms": 1000 * latencies[len(latencies) // 2],
                  "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
""" % LATENCY_REQUESTS


COSTS_CHILD = r"""
import json, resource, statistics, sys, time
name, source, n_texts, path = sys.argv[1], sys.argv[2] or None, int(sys.argv[3]), sys.argv[4]
sys.path.insert(0, sys.argv[5])
from short_prompts import PROMPTS
texts = json.load(open(path))[:n_texts]
from solvane.embedding import load_embedder
embedder = load_embedder(name, source, runtime="onnx", threads=1, batch_size=32)
for i in range(20):
    embedder.embed([PROMPTS[i % len(PROMPTS)]])
single = []
for i in range(200):
    text = f"{PROMPTS[i % len(PROMPTS)]} ({i})"
    begin = time.perf_counter()
    embedder.embed([text])
    single.append(time.perf_counter() - begin)
begin = time.perf_counter()
embedder.embed(texts)
throughput = len(texts) / (time.perf_counter() - begin)
d = embedder.description()
print(json.dumps({"ms_per_prompt": 1000 * statistics.median(single),
                  "texts_per_s": throughput,
                  "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                  "file": d["file"], "source": d["source"]}))
"""


def cost_models(exports: pathlib.Path) -> list[tuple[str, str | None]]:
    """(name, export folder or None) of every known model, fp32 and int8."""
    sys.path.insert(0, str(ROOT))
    from solvane.embedding.known_models import KNOWN_MODELS, full_precision_name, onnx_export_for

    chosen = []
    for name in KNOWN_MODELS:
        if onnx_export_for(name) is not None:
            chosen.append((name, None))
            continue
        folder = exports / full_precision_name(name).rsplit("/", 1)[-1]
        if not (folder / "solvane-export.json").is_file():
            subprocess.run([sys.executable, "-m", "solvane.cli", "embed", "--export-onnx",
                            full_precision_name(name), "--output", str(folder)], check=True,
                           env=child_env(1))
        chosen.append((name, str(folder)))
    return chosen


def child_env(threads: int) -> dict[str, str]:
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / "build" / "dev" / "python"), str(ROOT), os.environ.get("PYTHONPATH", "")]),
        OMP_NUM_THREADS=str(threads))


def measure_cost(name: str, source: str | None, core: int, n_texts: int,
                 texts_path: str) -> dict[str, Any]:
    run = subprocess.run(["taskset", "-c", str(core), sys.executable, "-c", COSTS_CHILD, name,
                          source or "", str(n_texts), texts_path, str(ROOT / "bench")],
                         capture_output=True, text=True, env=child_env(1), check=False)
    if run.returncode != 0:
        raise RuntimeError(run.stderr)
    result: dict[str, Any] = json.loads(run.stdout.splitlines()[-1])
    return result


def file_mib(name: str, result: dict[str, Any]) -> float:
    folder = pathlib.Path(result["source"])
    if not folder.is_dir():  # a hub repository: the file is in the hub cache
        import huggingface_hub

        return pathlib.Path(huggingface_hub.hf_hub_download(result["source"], result["file"])
                            ).stat().st_size / 2**20
    return (folder / result["file"]).stat().st_size / 2**20


def costs(args: argparse.Namespace) -> None:
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        json.dump(bench_texts(args.texts), file)
    load_before = os.getloadavg()
    rows = {}
    for name, source in cost_models(pathlib.Path(args.exports)):
        runs = [measure_cost(name, source, args.core, args.texts, file.name)
                for _ in range(args.repeats)]
        row: dict[str, Any] = {key: statistics.median(r[key] for r in runs)
                               for key in ("ms_per_prompt", "texts_per_s", "peak_mib")}
        row["file_mib"] = file_mib(name, runs[0])
        row["source"] = source or runs[0]["source"]
        rows[name] = row
        print(json.dumps({name: row}), flush=True)
    os.unlink(file.name)
    print("\n| model | ms per ~30-token prompt, 1 core | texts/s, 1 core (batch 32) | "
          "peak memory | model file |")
    print("|---|---|---|---|---|")
    for name, row in rows.items():
        print(f"| {name} | {row['ms_per_prompt']:.2f} | {row['texts_per_s']:.0f} | "
              f"{row['peak_mib']:,.0f} MiB | {row['file_mib']:,.0f} MiB |")
    where = {"machine": machine(), "core": args.core, "load_average_before": load_before,
             "load_average_after": os.getloadavg(), "texts": args.texts,
             "repeats": args.repeats}
    print(f"\nmachine: {machine()}, pinned to core {args.core}, load average before "
          f"{load_before[0]:.1f}")
    out = ROOT / "bench" / "results"
    out.mkdir(exist_ok=True)
    (out / "bench_embed_costs.json").write_text(json.dumps({**where, "results": rows},
                                                           indent=2) + "\n")


def bench_texts(n: int) -> list[str]:
    texts: list[str] = []
    if MMLU.is_dir():
        for path in sorted(MMLU.glob("*.csv")):
            with path.open(newline="", encoding="utf-8") as file:
                texts += [row["prompt"] for row in csv.DictReader(file)]
            if len(texts) >= n:
                break
    if len(texts) < n:
        bundled = ROOT / "examples" / "data" / "prompts.jsonl"
        texts += [json.loads(line)["text"] for line in bundled.read_text("utf-8").splitlines()]
    return (texts * (n // max(len(texts), 1) + 1))[:n]


def pins() -> dict[str, str]:
    found = {}
    for line in (ROOT / "requirements-dev.txt").read_text().splitlines():
        if "==" in line and not line.startswith("#"):
            name, version = line.split("==")
            found[name.strip().lower().replace("_", "-")] = version.strip()
    return found


def install(runtime: str) -> dict[str, float]:
    """Seconds to install the runtime into a fresh venv and the MiB it adds there."""
    pinned = pins()
    packages = [f"{p}=={pinned[p.lower().replace('_', '-')]}" for p in PACKAGES[runtime]]
    with tempfile.TemporaryDirectory() as folder:
        venv = pathlib.Path(folder) / "venv"
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        python = str(venv / "bin" / "python")
        site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()"
                               "['purelib'])"], capture_output=True, text=True,
                              check=True).stdout.strip()
        before = folder_mib(site)
        begin = time.perf_counter()
        subprocess.run([python, "-m", "pip", "install", "-q", *packages], check=True)
        seconds = time.perf_counter() - begin
        return {"install_s": seconds, "install_mib": folder_mib(site) - before}


def folder_mib(path: str) -> float:
    total = 0
    for root, _, names in os.walk(path):
        for name in names:
            file = os.path.join(root, name)
            if not os.path.islink(file):
                total += os.path.getsize(file)
    return total / 2**20


def measure(runtime: str, threads: int, n_texts: int, texts_path: str) -> dict[str, float]:
    cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:threads])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / "build" / "dev" / "python"), str(ROOT), os.environ.get("PYTHONPATH", "")]),
        OMP_NUM_THREADS=str(threads))
    started = time.time()
    run = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", CHILD, str(started),
                          runtime, str(threads), str(n_texts), texts_path, MODEL],
                         capture_output=True, text=True, env=env, check=False)
    if run.returncode != 0:
        raise RuntimeError(run.stderr)
    result: dict[str, float] = json.loads(run.stdout.splitlines()[-1])
    return result


def machine() -> str:
    model = next((line.split(":", 1)[1].strip() for line in
                  pathlib.Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), platform.processor())
    return (f"{model}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}, "
            f"{platform.system()} {platform.release()}, Python {platform.python_version()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--texts", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3, help="runs per setting (median)")
    parser.add_argument("--skip-install", action="store_true")
    parser.add_argument("--costs", action="store_true",
                        help="every known model, fp32 and int8, on one core")
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)),
                        help="the core --costs runs on (default the last one)")
    parser.add_argument("--exports", default=str(ROOT / "build" / "onnx-exports"),
                        help="where --costs keeps the exports it makes")
    args = parser.parse_args()
    if args.costs:
        costs(args)
        return
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        json.dump(bench_texts(args.texts), file)
    results: dict[str, dict[str, float]] = {}
    for runtime in RUNTIMES:
        row = {} if args.skip_install else install(runtime)
        for threads in (1, 2):
            runs = [measure(runtime, threads, args.texts, file.name) for _ in range(args.repeats)]
            for key in runs[0]:
                row[f"{key}@{threads}"] = statistics.median(r[key] for r in runs)
        results[runtime] = row
    os.unlink(file.name)
    print(table(results))
    print(f"\nmachine: {machine()}")
    out = ROOT / "bench" / "results"
    out.mkdir(exist_ok=True)
    (out / "bench_embed.json").write_text(json.dumps(
        {"machine": machine(), "model": MODEL, "texts": args.texts, "results": results},
        indent=2) + "\n")


def table(results: dict[str, dict[str, float]]) -> str:
    def cell(runtime: str, key: str, form: str) -> str:
        value = results[runtime].get(key)
        return "-" if value is None else format(value, form)

    rows = [("install time / size", lambda r: f"{cell(r, 'install_s', '.0f')} s / "
             f"{cell(r, 'install_mib', ',.0f')} MiB"),
            ("process start to first vector, 1 / 2 threads",
             lambda r: f"{cell(r, 'cold_start_s@1', '.2f')} / "
             f"{cell(r, 'cold_start_s@2', '.2f')} s"),
            ("sentences/s, 1 / 2 threads (batch 32)",
             lambda r: f"{cell(r, 'sentences_per_s@1', '.0f')} / "
             f"{cell(r, 'sentences_per_s@2', '.0f')}"),
            ("one request, p50, 1 / 2 threads",
             lambda r: f"{cell(r, 'latency_p50_ms@1', '.1f')} / "
             f"{cell(r, 'latency_p50_ms@2', '.1f')} ms"),
            ("peak memory, 2 threads", lambda r: f"{cell(r, 'peak_mib@2', ',.0f')} MiB")]
    lines = ["| | " + " | ".join(RUNTIMES[r] for r in results) + " |",
             "|---|" + "---|" * len(results)]
    lines += [f"| {name} | " + " | ".join(show(r) for r in results) + " |" for name, show in rows]
    return "\n".join(lines)


if __name__ == "__main__":
    main()
