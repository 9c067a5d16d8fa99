"""What route_batch's result objects cost per row over route_batch_arrays.

Usage: python bench/route_batch_results.py [--rows N] [--repeats R]

For each shape (clusters x dimension; 12 models whose ids are 21 bytes long,
longer than any inline string) it times, side by side in one single-threaded
process, interleaved round by round:

* ``route_batch_arrays``: the columns alone, no result objects;
* ``route_batch``: one result object per row;
* ``route_batch`` and reading every row's ``selected_model`` and
  ``alternatives`` once, which is what a caller who uses every result pays;
* ``route`` on each of the first 1,000 rows, whose result is built another way.

Every timing includes freeing what the calls return. It prints medians in
microseconds per row (per call for ``route``) and route_batch minus
route_batch_arrays, and names the processor.
"""

from __future__ import annotations

import os

# One thread, as the engine uses: set before NumPy loads its thread pool.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse
import json
import platform
import statistics
import time
from pathlib import Path

import numpy as np
from bench_route import make_checkpoint, sample_embeddings

import solvane_core_ext as sc

SHAPES = [(16, 384), (128, 384)]
ID_BYTES = 21


def with_long_ids(checkpoint):
    """The checkpoint with every model id widened to ID_BYTES bytes."""
    document = json.loads(checkpoint.to_json_string())
    for position, model in enumerate(document["models"]):
        model["model_id"] = f"provider{position % 4}/model-{position:05d}"
        assert len(model["model_id"].encode()) == ID_BYTES
    return sc.SolvaneCheckpoint.from_json_string(json.dumps(document))


def route_and_read(engine, batch):
    for result in engine.route_batch(batch):
        result.selected_model
        result.alternatives


def route_each(engine, rows):
    for row in rows:
        engine.route(row)


def seconds_per_call(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def measure(methods: dict, repeats: int) -> dict[str, float]:
    """Microseconds per item of each (call, items) method, interleaved round by round."""
    samples: dict[str, list[float]] = {name: [] for name in methods}
    for _ in range(repeats):
        for name, (fn, items) in methods.items():
            samples[name].append(seconds_per_call(fn) / items * 1e6)
    return {name: statistics.median(values) for name, values in samples.items()}


def processor() -> str:
    """The processor's name and the vector extensions the kernels choose from."""
    name, flags = platform.processor() or "unknown", set()
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = line.partition(":")
        if key.strip() == "model name":
            name = value.strip()
        elif key.strip() == "flags":
            flags = set(value.split())
    extensions = [f for f in ("avx2", "avx512f", "avx512_vnni") if f in flags]
    return f"{name} ({', '.join(extensions) or 'no AVX2'})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=41)
    args = parser.parse_args()
    rng = np.random.default_rng(11)
    print(f"processor: {processor()}, {os.cpu_count()} logical CPUs; "
          f"Python {platform.python_version()},"
          f" NumPy {np.__version__}; {args.rows} rows, median of {args.repeats} interleaved rounds")
    print(f"{'shape':>9} {'arrays':>8} {'batch':>8} {'batch-arrays':>13} {'batch+read':>11}"
          f" {'route':>8}")
    for k, d in SHAPES:
        checkpoint = with_long_ids(make_checkpoint(k, d, "float32", rng))
        engine = sc.Solvane32.from_checkpoint(checkpoint)
        batch = sample_embeddings(checkpoint.cluster_centers, args.rows, rng)
        arrays = engine.route_batch_arrays(batch)
        results = engine.route_batch(batch)
        ids = engine.get_supported_models()
        if [ids[i] for i in arrays["model_index"]] != [r.selected_model for r in results]:
            raise SystemExit(f"route_batch and route_batch_arrays differ at {k}x{d}")
        del results
        singles = batch[:1_000]
        t = measure(
            {
                "arrays": (lambda: engine.route_batch_arrays(batch), args.rows),
                "batch": (lambda: engine.route_batch(batch), args.rows),
                "batch+read": (lambda: route_and_read(engine, batch), args.rows),
                "route": (lambda: route_each(engine, singles), len(singles)),
            },
            args.repeats)
        print(f"{k:>4}x{d:<4} {t['arrays']:8.3f} {t['batch']:8.3f} {t['batch'] - t['arrays']:13.3f}"
              f" {t['batch+read']:11.3f} {t['route']:8.3f}")


if __name__ == "__main__":
    main()
