"""The training run's silhouette: scikit-learn's silhouette_score on the sample against the
trainer's blocked computation of the same value, side by side in one process.

    PYTHONPATH=build/dev/python:. .venv/bin/python bench/bench_silhouette.py \
        [--prompts 100000] [--dim 768]

Random unit embeddings in 128 clusters; both compute the silhouette of the same 10,000-prompt
sample. Prints, per method, the median wall time of --repeats runs (alternating), the peak of
the memory NumPy allocates during one run (tracemalloc) and the value, with the CPU model.
"""

from __future__ import annotations

import argparse
import platform
import statistics
import time
import tracemalloc

import numpy as np
from sklearn.metrics import silhouette_score

from solvane.train import SILHOUETTE_SAMPLE, silhouette


def cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prompts", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=768)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    points = rng.standard_normal(size=(args.prompts, args.dim), dtype=np.float32)
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    labels = rng.integers(0, 128, size=args.prompts).astype(np.int64)
    sample = min(args.prompts, SILHOUETTE_SAMPLE)
    methods = {
        "scikit-learn silhouette_score": lambda: silhouette_score(
            points, labels, sample_size=sample, random_state=0),
        "solvane.train.silhouette (blocks)": lambda: silhouette(points, labels, 0),
    }
    times: dict[str, list[float]] = {name: [] for name in methods}
    peaks: dict[str, float] = {}
    values: dict[str, float] = {}
    for _ in range(args.repeats):
        for name, run in methods.items():
            tracemalloc.start()
            start = time.perf_counter()
            values[name] = float(run())
            times[name].append(time.perf_counter() - start)
            peaks[name] = tracemalloc.get_traced_memory()[1] / 2**20
            tracemalloc.stop()
    print(f"{args.prompts} prompts x {args.dim}, sample {sample}, on {cpu_model()}")
    print(f"{'method':<36}{'median s':>10}{'peak MiB':>10}  value")
    for name in methods:
        print(f"{name:<36}{statistics.median(times[name]):>10.2f}{peaks[name]:>10.0f}"
              f"  {values[name]:.9f}")


if __name__ == "__main__":
    main()
