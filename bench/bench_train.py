"""Benchmark of `solvane train` on a large labelled log, and of the k-means it rests on.

    python bench/bench_train.py [--prompts 100000] [--models 8] [--dim 768] [--clusters 256]

Writes a planted log (prompts around --clusters random directions, models with per-cluster
error rates, 10% of pairs unevaluated) as embeddings.npy (float32), outcomes.parquet and
models.csv under build/bench_train/, then:

1. runs `python -m solvane.cli train` on it in a child process, with one thread per CPU and
   with one thread: wall time, CPU time and peak resident memory (the child's maximum RSS);
2. times, in this process and on the same normalised float32 embeddings, one restart of each
   k-means the trainer could use: scikit-learn's mini-batch k-means (the trainer's choice above
   20,000 prompts), scikit-learn's full Lloyd k-means, and FAISS k-means when it is installed;
   each with the inertia it reaches (lower is better) and the adjusted Rand index against the
   planted clusters.

Prints a table and writes bench/results/bench_train.json with the machine's CPU model.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "bench_train"
RESULTS = ROOT / "bench" / "results" / "bench_train.json"
SEED = 7
MISSING = 0.1


def cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def write_log(n: int, m: int, d: int, k: int) -> np.ndarray:
    """Writes the planted log and labels.npy; returns the planted cluster of every prompt."""
    import pyarrow as pa
    import pyarrow.parquet

    rng = np.random.default_rng(SEED)
    centers = rng.normal(size=(k, d)).astype(np.float32)
    centers /= np.linalg.norm(centers, axis=1, keepdims=True)
    labels = rng.integers(0, k, size=n)
    embeddings = np.lib.format.open_memmap(WORK / "embeddings.npy", mode="w+",
                                           dtype=np.float32, shape=(n, d))
    for start in range(0, n, 10_000):  # in blocks, to keep this process small
        block = labels[start:start + 10_000]
        embeddings[start:start + len(block)] = centers[block] + rng.normal(
            scale=0.03, size=(len(block), d)).astype(np.float32)
    embeddings.flush()
    del embeddings
    base = np.linspace(0.1, 0.5, m)[:, None]
    rates = np.clip(base + rng.uniform(-0.2, 0.2, size=(m, k)), 0.02, 0.95)
    model_ids = [f"bench/model-{j}" for j in range(m)]
    prompts = np.repeat(np.arange(n), m)
    models = np.tile(np.arange(m), n)
    keep = rng.random(n * m) >= MISSING
    prompts, models = prompts[keep], models[keep]
    scores = (rng.random(len(prompts)) >= rates[models, labels[prompts]]).astype(np.float64)
    table = pa.table({
        "prompt_id": pa.array(prompts, pa.int64()),
        "model_id": pa.DictionaryArray.from_arrays(pa.array(models, pa.int32()),
                                                   pa.array(model_ids)).cast(pa.string()),
        "score": scores,
    })
    pyarrow.parquet.write_table(table, WORK / "outcomes.parquet")
    np.save(WORK / "labels.npy", labels)
    with open(WORK / "models.csv", "w") as file:
        file.write("model_id,input_price,output_price\n")
        for j, model_id in enumerate(model_ids):
            file.write(f"{model_id},{0.1 * 2**j:g},{0.3 * 2**j:g}\n")
    return labels


def run_train(k: int, threads: int | None) -> dict[str, float]:
    command = [
        sys.executable, "-m", "solvane.cli", "train", "--embeddings", str(WORK / "embeddings.npy"),
        "--outcomes", str(WORK / "outcomes.parquet"), "--models", str(WORK / "models.csv"),
        "--clusters", str(k), "--output", str(WORK / "checkpoint.msgpack"),
        *(["--threads", str(threads)] if threads else []),
    ]
    start = time.perf_counter()
    child = subprocess.Popen(command, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"solvane train failed with status {status}")
    return {"threads": threads or os.cpu_count() or 1, "seconds": seconds,
            "cpu_seconds": usage.ru_utime + usage.ru_stime,
            "peak_rss_mib": usage.ru_maxrss / 1024}


def time_kmeans(k: int, labels: np.ndarray) -> list[dict[str, object]]:
    from sklearn.metrics import adjusted_rand_score

    from solvane.train import cluster, nearest_centers, training_points

    points = training_points(np.load(WORK / "embeddings.npy"), "l2", "float32")
    rows: list[dict[str, object]] = []

    def record(name: str, run) -> None:
        start, cpu_start = time.perf_counter(), time.process_time()
        centers = run()
        seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu_start
        found, distances = nearest_centers(points, np.asarray(centers, dtype=np.float64))
        rows.append({"k-means": name, "seconds": seconds, "cpu_seconds": cpu_seconds,
                     "inertia": float((distances**2).sum()),
                     "adjusted_rand": float(adjusted_rand_score(labels, found))})
        print(f"  {name}: {seconds:.1f} s ({cpu_seconds:.1f} s of CPU)", flush=True)

    record("scikit-learn mini-batch (the trainer's, 1 restart)",
           lambda: cluster(points, k, algorithm="minibatch", n_init=1).centers)
    record("scikit-learn Lloyd (1 restart, max 300 iterations)",
           lambda: cluster(points, k, algorithm="lloyd", n_init=1).centers)
    try:
        import faiss
    except ImportError:
        return rows

    def faiss_kmeans() -> np.ndarray:
        kmeans = faiss.Kmeans(points.shape[1], k, niter=25, nredo=1, seed=SEED,
                              max_points_per_centroid=100_000)
        kmeans.train(np.ascontiguousarray(points, dtype=np.float32))
        return kmeans.centroids

    record(f"FAISS {faiss.__version__} (1 restart, 25 iterations)", faiss_kmeans)
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prompts", type=int, default=100_000)
    parser.add_argument("--models", type=int, default=8)
    parser.add_argument("--dim", type=int, default=768)
    parser.add_argument("--clusters", type=int, default=256)
    parser.add_argument("--skip-kmeans", action="store_true", help="time only solvane train")
    parser.add_argument("--reuse", action="store_true",
                        help="reuse the log written by the last run (same shape options)")
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    # The machine may be shared: the load says how far wall time stretches past CPU time.
    load_before = f"{os.getloadavg()[0]:.1f}"
    if args.reuse:
        labels = np.load(WORK / "labels.npy")
    else:
        print(f"writing {args.prompts} prompts x {args.models} models x {args.dim} dimensions",
              flush=True)
        labels = write_log(args.prompts, args.models, args.dim, args.clusters)
    trains = []
    for threads in (None, 1):  # all CPUs, then one thread
        print(f"solvane train, {args.clusters} clusters, threads: {threads or 'all'}", flush=True)
        train = run_train(args.clusters, threads)
        print(f"  {train['seconds']:.1f} s ({train['cpu_seconds']:.1f} s of CPU), peak memory "
              f"{train['peak_rss_mib']:.0f} MiB", flush=True)
        trains.append(train)
    kmeans = [] if args.skip_kmeans else time_kmeans(args.clusters, labels)
    result = {
        "machine": {"cpu": cpu_model(), "cpus": os.cpu_count(), "python": platform.python_version(),
                    "load_average_before": float(load_before),
                    "load_average_after": os.getloadavg()[0]},
        "shape": {"prompts": args.prompts, "models": args.models, "dim": args.dim,
                  "clusters": args.clusters},
        "solvane_train": trains,
        "kmeans": kmeans,
    }
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(result, indent=2) + "\n")
    print(f"\n{result['machine']['cpu']}, {os.cpu_count()} CPUs")
    print(f"load average before: {load_before}, after: {os.getloadavg()[0]:.1f}")
    for train in trains:
        print(f"solvane train, {train['threads']} threads: {train['seconds']:.1f} s, "
              f"{train['cpu_seconds']:.1f} s of CPU, peak RSS {train['peak_rss_mib']:.0f} MiB")
    for row in kmeans:
        print(f"{row['k-means']:<55} {row['seconds']:7.1f} s  {row['cpu_seconds']:7.1f} s CPU  "
              f"inertia {row['inertia']:.1f}  ARI {row['adjusted_rand']:.3f}")


if __name__ == "__main__":
    main()
