"""Peak memory of one route_batch call, measured in a process of its own.

Usage: python bench/route_batch_memory.py CLUSTERS DIM ROWS

Builds a float32 checkpoint of CLUSTERS x DIM with bench_route's builder,
routes ROWS embeddings in one route_batch call and prints, as JSON, the peak
resident memory the call added and the size of the Python objects it returned.
bench_route.py runs it once per report; a fresh process keeps the peak free of
what earlier measurements allocated.
"""

from __future__ import annotations

import ctypes
import json
import sys

import numpy as np
from bench_route import make_checkpoint, sample_embeddings

import solvane_core_ext as sc


def status_mib(key: str) -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    raise KeyError(key)


def main(k: int, d: int, rows: int) -> dict[str, float]:
    rng = np.random.default_rng(7)
    checkpoint = make_checkpoint(k, d, "float32", rng)
    engine = sc.Solvane32.from_checkpoint(checkpoint)
    embeddings = sample_embeddings(checkpoint.cluster_centers, rows, rng)
    # Hand the memory freed while building the checkpoint back to the system,
    # so that growth shows what route_batch itself needs.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")  # resets the peak to the current size
    before = status_mib("VmRSS:")
    results = engine.route_batch(embeddings)
    peak = status_mib("VmHWM:") - before
    size = sys.getsizeof(results) + sum(
        sys.getsizeof(r)
        + sys.getsizeof(r.alternatives)
        + sum(map(sys.getsizeof, r.alternatives))
        + sys.getsizeof(r.selected_model)
        for r in results
    )
    return {"peak_rss_growth_mib": peak, "results_python_size_mib": size / 2**20}


if __name__ == "__main__":
    print(json.dumps(main(*(int(arg) for arg in sys.argv[1:4]))))
