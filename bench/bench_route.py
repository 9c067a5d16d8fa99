"""Times routing against what a Python user would otherwise write.

For each checkpoint shape (clusters x dimension, 12 models; 2 x 16 shows the
fixed cost of a call) it measures, side by side in one process and
single-threaded, in interleaved rounds whose medians it reports:

* the engine's ``route`` per call and ``route_batch`` and
  ``route_batch_arrays`` per embedding;
* NumPy's direct ``((C - x) ** 2).sum(1).argmin()``, alone and plus the ranking;
* NumPy's GEMM form ``|x|^2 - 2 x.C + |C|^2`` (fast but inexact) plus the ranking;
* FAISS ``IndexFlatL2`` search (single query and batch; inexact as well), alone
  and plus the ranking;
* batches once more, each call after a read of 64 MiB of unrelated memory,
  since real batches arrive from memory rather than from the cache;
* the engine's ``route_batch_arrays`` beside ``route_batch`` and FAISS's batch
  search, and what building route_batch's result objects costs per row.

Before timing a shape it checks that the engine's cluster ids and distances
equal, bit for bit, a NumPy emulation of the engine's fixed summation order.
Prints a table of medians and ratios, writes the results as JSON and draws a
PNG chart. Usage: python bench/bench_route.py [--quick] [--out DIR]

On some processors the machine sets OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE,
which force a slower BLAS core inside NumPy and FAISS; scripts/bench.sh
unsets both for this command alone (BENCH_OPENBLAS_CORETYPE names a core to
force instead: the OpenBLAS inside FAISS does not know every processor). The
BLAS core of each OpenBLAS copy that threadpoolctl reports is recorded, and
so is the FAISS build that loaded (faiss.get_compile_options()). FAISS picks
its build by FAISS_OPT_LEVEL, whose values are upper case: "AVX2", "AVX512";
any other value, "avx2" included, loads the generic build, which the run
warns about.
"""

from __future__ import annotations

import os

# Single-threaded baselines: the engine uses one core, so must they. These
# must be set before NumPy or FAISS load their thread pools.
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
for _name in THREAD_VARIABLES:
    os.environ[_name] = "1"
# Variables that pin OpenBLAS to a core of the machine's choosing; read before
# NumPy loads OpenBLAS, so only the launching command can clear them.
FORCED_BLAS_VARIABLES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
FORCED_BLAS = {name: os.environ[name] for name in FORCED_BLAS_VARIABLES if name in os.environ}

import argparse
import json
import platform
import resource
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import faiss
import numpy as np

import solvane_core_ext as sc

N_MODELS = 12
# The fixed cost of a call (2 x 16), then the shapes of real checkpoints.
FIXED_COST_SHAPE = (2, 16)
SHAPES = [FIXED_COST_SHAPE] + [(k, d) for k in (16, 128, 1024) for d in (384, 768, 1536)]
# The clock of every timing: this thread's CPU time by default, so the time
# other jobs on a shared machine take the core from this one is left out
# (every method runs single-threaded in this thread, FAISS and OpenBLAS
# included); --clock wall times the wall clock instead.
CLOCK = time.thread_time

# Read before each cold batch call: larger than the last-level cache, so the
# rows and the centers arrive from memory.
CACHE_CLEARING_BYTES = 64 << 20
BATCH_SIZES = (1_000, 10_000)
# Binding and ranking overhead added to the compute or bandwidth floor.
FIXED_OVERHEAD_US = 0.4
SIMD_LANES = 16


# ---------------------------------------------------------------- checkpoints


def make_checkpoint(k: int, d: int, dtype: str, rng: np.random.Generator):
    centers = rng.standard_normal((k, d)).astype(np.float64)
    centers /= np.linalg.norm(centers, axis=1, keepdims=True)
    models = []
    for m in range(N_MODELS):
        price = float(rng.uniform(0.1, 30.0))
        models.append(
            {
                "model_id": f"provider{m % 4}/model-{m}",
                "cost_per_1m_input_tokens": price,
                "cost_per_1m_output_tokens": 2.0 * price,
                "error_rates": rng.uniform(0.02, 0.6, size=k).tolist(),
            }
        )
    document = {
        "version": "2.0",
        "embedding": {"model": "bench/embedder", "dtype": dtype},
        "clustering": {"n_clusters": k},
        "routing": {},
        "models": models,
        "cluster_centers": centers.astype(np.float32 if dtype == "float32" else np.float64).tolist(),
    }
    return sc.SolvaneCheckpoint.from_json_string(json.dumps(document))


# Distance of a clustered row from its center (the centers are unit vectors).
ROW_SPREAD = 0.3


def sample_embeddings(centers: np.ndarray, n: int, rng: np.random.Generator) -> np.ndarray:
    """Rows near random centers (at distance about ROW_SPREAD), plus near-tie
    rows (midpoints of two centers, exact copies)."""
    k, d = centers.shape
    picks = rng.integers(0, k, size=n)
    rows = centers[picks] + ROW_SPREAD / np.sqrt(d) * rng.standard_normal((n, d))
    n_ties = max(2, n // 10)
    a, b = rng.integers(0, k, size=n_ties), rng.integers(0, k, size=n_ties)
    rows[: n_ties // 2] = (centers[a[: n_ties // 2]] + centers[b[: n_ties // 2]]) / 2
    rows[n_ties // 2 : n_ties] = centers[a[n_ties // 2 :]]
    return np.ascontiguousarray(rows, dtype=centers.dtype)


# ------------------------------------------------------- exact emulation


def emulate_squared_distances(centers: np.ndarray, x: np.ndarray) -> np.ndarray:
    """The engine's squared distances of one embedding to every center, in its order.

    float32: blocks of eight, lanes 0-3 into P and 4-7 into Q, S = Q + P,
    T = (S0 + S2) + (S1 + S3), then the tail one element at a time.
    float64: blocks of four, P lanes 0-1, Q lanes 2-3, T = S0 + S1, then the tail;
    the float64 engine then rounds T to float32.
    """
    dtype = centers.dtype.type
    width = 8 if centers.dtype == np.float32 else 4
    diff = x[None, :] - centers
    squares = diff * diff
    k, d = centers.shape
    m = d - d % width
    acc = np.zeros((k, width), dtype=dtype)
    for start in range(0, m, width):
        acc += squares[:, start : start + width]
    half = width // 2
    s = acc[:, half:] + acc[:, :half]
    if width == 8:
        total = (s[:, 0] + s[:, 2]) + (s[:, 1] + s[:, 3])
    else:
        total = s[:, 0] + s[:, 1]
    if m == 0:
        total = np.zeros(k, dtype=dtype)
    for i in range(m, d):
        total = total + squares[:, i]
    return total.astype(np.float32)


def emulate_assign(centers: np.ndarray, x: np.ndarray) -> tuple[int, float]:
    squared = emulate_squared_distances(centers, x)
    best = int(np.argmin(squared))  # first of equal minima: the strict less-than
    if centers.dtype == np.float32:
        return best, float(np.sqrt(squared[best]))
    return best, float(np.sqrt(np.float64(squared[best])))


def check_exactness(engine, centers: np.ndarray, rows: np.ndarray) -> int:
    """Compares every row's cluster and distance with the emulation; returns the count."""
    results = engine.route_batch(rows)
    for row, result in zip(rows, results):
        expected = emulate_assign(centers, row)
        single = engine.route(row)
        got = (result.cluster_id, result.cluster_distance)
        if got != expected or (single.cluster_id, single.cluster_distance) != expected:
            raise SystemExit(f"exactness check failed: engine {got}, emulation {expected}")
    return len(rows)


# -------------------------------------------------------------- baselines


@dataclass
class Ranking:
    """The engine's scoring, in NumPy, for the baselines' ranking step."""

    error_rates: np.ndarray  # (models, clusters)
    normalized_cost: np.ndarray
    model_ids: list[str]

    @classmethod
    def from_checkpoint(cls, checkpoint) -> "Ranking":
        models = checkpoint.models
        costs = np.array([m.cost_per_1m_tokens() for m in models], dtype=np.float32)
        span = costs.max() - costs.min()
        normalized = (costs - costs.min()) / span if span > 0 else np.zeros_like(costs)
        rates = np.array([m.error_rates for m in models], dtype=np.float32)
        return cls(rates, normalized.astype(np.float32), [m.model_id for m in models])

    def rank(self, cluster: int, cost_weight: float = 0.5) -> list[str]:
        scores = self.normalized_cost * np.float32(cost_weight) + self.error_rates[:, cluster]
        return [self.model_ids[i] for i in np.argsort(scores, kind="stable")]


def numpy_argmin(centers, x):
    return int(((centers - x) ** 2).sum(1).argmin())


def numpy_direct(centers, ranking, x):
    return ranking.rank(numpy_argmin(centers, x))


def numpy_gemm(centers, center_norms, ranking, x):
    cluster = int((center_norms - 2.0 * (centers @ x)).argmin())
    return ranking.rank(cluster)


def numpy_direct_batch(centers, ranking, rows):
    return [numpy_direct(centers, ranking, x) for x in rows]


def numpy_gemm_batch(centers, center_norms, ranking, rows):
    clusters = (center_norms[None, :] - 2.0 * (rows @ centers.T)).argmin(1)
    return [ranking.rank(int(c)) for c in clusters]


def faiss_single(index, ranking, x):
    _, ids = index.search(x[None, :], 1)
    return ranking.rank(int(ids[0, 0]))


def faiss_batch(index, ranking, rows):
    _, ids = index.search(rows, 1)
    return [ranking.rank(int(i)) for i in ids[:, 0]]


# ----------------------------------------------------------------- timing


class CacheClearer:
    """Reads CACHE_CLEARING_BYTES of unrelated memory, so the next call finds
    neither its rows nor the centers in any cache."""

    def __init__(self):
        self.junk = np.ones(CACHE_CLEARING_BYTES // 4, dtype=np.float32)

    def __call__(self):
        self.junk.max()


def per_item_us_cold(fn, items: int, clear, min_seconds: float) -> float:
    """Median time per item of calls each made right after clear() (not timed)."""
    fn()
    samples = []
    spent = 0.0
    # At least 3 calls, at most 15 (each clearing read costs far more than a small call).
    while len(samples) < 3 or (spent < min_seconds and len(samples) < 15):
        clear()
        start = CLOCK()
        fn()
        elapsed = CLOCK() - start
        spent += elapsed
        samples.append(elapsed / items * 1e6)
    return statistics.median(samples)


def calls_per_reading(fn) -> int:
    """How many calls take about a millisecond: the clock is read once per that
    many calls, so reading it (a system call for CPU time) adds nothing to a
    short call's time."""
    calls = 1
    while True:
        start = CLOCK()
        for _ in range(calls):
            fn()
        if CLOCK() - start >= 1e-3 or calls >= 1 << 20:
            return calls
        calls *= 2


def per_item_us(fn, items: int, repeats: int, min_seconds: float) -> float:
    """Median over `repeats` runs of the time per item, each run at least min_seconds long."""
    fn()  # warm caches and lazy initialisation
    calls = calls_per_reading(fn)
    samples = []
    for _ in range(repeats):
        loops, elapsed = 0, 0.0
        start = CLOCK()
        while elapsed < min_seconds:
            for _ in range(calls):
                fn()
            loops += calls
            elapsed = CLOCK() - start
        samples.append(elapsed / (loops * items) * 1e6)
    return statistics.median(samples)


def measure_side_by_side(methods: dict, repeats: int, min_seconds: float,
                         clear=None) -> dict[str, float]:
    """Interleaves the methods round by round so machine noise hits all alike;
    with `clear`, every call is timed alone right after it."""
    samples: dict[str, list[float]] = {name: [] for name in methods}
    for _ in range(repeats):
        for name, (fn, items) in methods.items():
            if clear is None:
                samples[name].append(per_item_us(fn, items, 1, min_seconds))
            else:
                samples[name].append(per_item_us_cold(fn, items, clear, min_seconds))
    return {name: statistics.median(values) for name, values in samples.items()}


def cpu_mhz() -> float:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("cpu MHz"):
                return float(line.split(":")[1])
    except OSError:
        pass
    return 0.0


def read_bandwidth_gbs(nbytes: int, rng) -> float:
    """Streaming read speed for an array of this size (NumPy's max over it,
    which runs at the speed of the loads).

    Arrays under 1 MiB are measured at 1 MiB, where NumPy's call overhead no
    longer dominates; the compute floor is the larger one at those sizes.
    """
    data = rng.standard_normal(max(nbytes, 1 << 20) // 4).astype(np.float32)
    seconds = per_item_us(lambda: data.max(), 1, 5, 0.05) / 1e6
    return data.nbytes / seconds / 1e9


def compute_floor_us(k: int, d: int, mhz: float) -> float:
    """k x d x 3 operations (subtract, multiply, add) at one 16-lane vector per cycle."""
    return k * d * 3 / SIMD_LANES / mhz


def route_floor_us(k: int, d: int, element_bytes: int, mhz: float, bandwidth_gbs: float) -> float:
    """One search: the compute floor or the centers' bytes at the read
    bandwidth, whichever is slower, plus the fixed costs. (A batch reuses each
    center block for many rows, so only the compute floor applies to it.)"""
    memory = k * d * element_bytes / (bandwidth_gbs * 1e3)
    return max(compute_floor_us(k, d, mhz), memory) + FIXED_OVERHEAD_US


def route_batch_memory_mib(k: int, d: int, rows: int) -> dict[str, float]:
    """Peak RSS added by one route_batch over `rows` rows, in a fresh process,
    beside the size of the Python objects it returns (route_batch_memory.py)."""
    here = Path(__file__).parent
    # The child finds the module where this process found it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, str(here / "route_batch_memory.py"), str(k), str(d), str(rows)],
        capture_output=True, text=True, check=True, cwd=here, env=env,
    )
    return json.loads(out.stdout)


# ----------------------------------------------------------------- report


@dataclass
class ShapeResult:
    k: int
    d: int
    checked_rows: int
    floor_us: float
    batch_floor_us: float
    prefilter: bool = False
    # Timed rows (all batches and the single query) the prefilter left to the full scan.
    fallback_rows: int = 0
    timed_rows: int = 0
    single_us: dict[str, float] = field(default_factory=dict)
    batch_us: dict[int, dict[str, float]] = field(default_factory=dict)
    # The same batches, each call after a cache-clearing read.
    cold_batch_us: dict[int, dict[str, float]] = field(default_factory=dict)


def environment() -> dict:
    def command(*args):
        try:
            return subprocess.run(args, capture_output=True, text=True).stdout.strip()
        except OSError:
            return "unavailable"

    info = {
        **search_kernels(),
        "machine": platform.machine(),
        "processor": next(
            (
                line.split(":", 1)[1].strip()
                for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")
            ),
            platform.processor(),
        ),
        "cpu_mhz": cpu_mhz(),
        # The cores this process may run on (scripts/bench.sh pins it with BENCH_CPUS)
        # and the machine's load when it started: the machine may be shared.
        "cpu_affinity": sorted(os.sched_getaffinity(0)),
        "load_average_at_start": os.getloadavg(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "faiss": faiss.__version__,
        # The build FAISS loaded (its loader picks it by FAISS_OPT_LEVEL or the processor).
        "faiss_compile_options": faiss.get_compile_options().strip(),
        "faiss_opt_level": os.environ.get("FAISS_OPT_LEVEL"),
        "compiler": command("c++", "--version").splitlines()[0] if command("c++", "--version") else "",
        "engine_flags": "-O3 -ffp-contract=off, kernels by per-function target attributes",
        "threads": {name: os.environ[name] for name in THREAD_VARIABLES},
        "faiss_threads": faiss.omp_get_max_threads(),
        "forced_blas_variables": FORCED_BLAS,
    }
    try:
        from threadpoolctl import threadpool_info

        info["blas"] = [
            {**{key: pool.get(key) for key in ("internal_api", "num_threads", "architecture")},
             # Which copy: NumPy's and FAISS's each bundle their own OpenBLAS.
             "library": Path(pool.get("filepath", "")).name}
            for pool in threadpool_info()
        ]
    except ImportError:
        pass
    return info


# ------------------------------------------------------ the engine's search

# The largest magnitudes of a row the certified prefilter takes (zero aside);
# rows outside, or with a value that is not finite, go to the full scan.
DOMAIN = (2.0**-40, 2.0**40)


def search_kernels() -> dict:
    """The kernels the engine picks here, by its own rule (distance/search/
    kernel_variant.cpp and int8_kernels.cpp): the processor's flags, less what
    SOLVANE_DISABLE_CPU_FEATURES turns off (avx2 takes avx512f and avx512_vnni
    with it, avx512f takes avx512_vnni). Linux saves the wide registers, which
    the engine also checks."""
    flags: set[str] = set()
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags = set(line.split(":", 1)[1].split())
            break
    disabled = {name.strip() for name in os.environ.get("SOLVANE_DISABLE_CPU_FEATURES", "").split(",")
                if name.strip()}
    avx2 = {"avx2", "fma", "f16c"} <= flags and "avx2" not in disabled
    avx512 = avx2 and "avx512f" in flags and "avx512f" not in disabled
    vnni = avx512 and {"avx512bw", "avx512_vnni"} <= flags and "avx512_vnni" not in disabled
    return {
        "disabled_cpu_features": sorted(disabled),
        "kernel_variant": "avx512" if avx512 else "avx2" if avx2 else "portable",
        "int8_kernel": "avx512-vnni" if vnni else "avx2" if avx2 else "portable",
    }


def uses_prefilter(k: int, d: int, int8_kernel: str) -> bool:
    """The backend's automatic choice (CpuClusterBackendT::load_centers)."""
    min_centers = 1024 if int8_kernel == "portable" else 64
    return k >= min_centers and k * d >= 64 * 384 and d <= 16384


def domain_fallbacks(rows: np.ndarray) -> int:
    """Rows the prefilter leaves to the full scan for their values. (The
    other fall-back, more than 512 candidates, is counted by the native
    benchmark, which sees the search's counts: bench/README.md.)"""
    magnitude = np.abs(rows).max(axis=1)
    inside = np.isfinite(rows).all(axis=1) & (
        (magnitude == 0) | ((magnitude >= DOMAIN[0]) & (magnitude <= DOMAIN[1])))
    return int((~inside).sum())


def blas_cores(env: dict) -> str:
    return ", ".join(f"{pool['internal_api']} {pool.get('architecture')} ({pool.get('library')})"
                     for pool in env.get("blas", []) if pool["internal_api"] != "openmp") or "unknown"


# FAISS's loader compares FAISS_OPT_LEVEL with these exact, upper-case names.
FAISS_OPT_LEVELS = ("AVX512_SPR", "AVX512", "AVX2", "SVE", "generic")


def faiss_build_warning(env: dict) -> str | None:
    level = env.get("faiss_opt_level")
    if level is not None and level not in FAISS_OPT_LEVELS:
        return (f"WARNING: FAISS_OPT_LEVEL={level!r} is none of {', '.join(FAISS_OPT_LEVELS)}"
                f" (upper case), so FAISS loaded its generic build")
    return None


def ratio(baseline: float, engine: float) -> str:
    return f"{baseline / engine:.2f}x"


def print_targets(results: list["ShapeResult"], env: dict) -> None:
    """Each goal of this benchmark beside what the run measured."""
    vnni = env["int8_kernel"] == "avx512-vnni"
    if env["int8_kernel"] == "portable":
        print("\ntargets: none for the portable kernels (the goals are set for AVX-512 VNNI"
              " and AVX2); the tables above give their numbers")
        return
    print("\ntargets (met / missed):")
    fixed = next((r for r in results if (r.k, r.d) == FIXED_COST_SHAPE), None)
    if fixed is not None:
        cost = fixed.single_us["engine"]
        print(f"  route fixed cost at {fixed.k}x{fixed.d}: {cost:.3f} us (<= 0.25)"
              f" {'met' if cost <= 0.25 else 'missed'}")
    for r in results:
        if (r.k, r.d) == FIXED_COST_SHAPE:
            continue
        s = r.single_us
        line = (f"  {r.k}x{r.d}: route vs NumPy argmin {ratio(s['numpy_argmin'], s['engine'])}"
                f" (>= 8x) {'met' if s['numpy_argmin'] >= 8 * s['engine'] else 'missed'}")
        if r.k >= 128:
            line += (f"; vs FAISS search {ratio(s['faiss_search'], s['engine'])} (>= 6x)"
                     f" {'met' if s['faiss_search'] >= 6 * s['engine'] else 'missed'}")
            goal = (2.5 if r.k >= 1024 else 1.5) if vnni else 1.2
            for label, table in (("warm", r.batch_us), ("cold", r.cold_batch_us)):
                b = table[max(table)]
                line += (f"; route_batch {label} vs FAISS batch search"
                         f" {ratio(b['faiss_search'], b['engine'])} (>= {goal}x)"
                         f" {'met' if b['faiss_search'] >= goal * b['engine'] else 'missed'}")
        print(line)


def print_table(results: list[ShapeResult], env: dict) -> None:
    print(f"\nBLAS core (threadpoolctl): {blas_cores(env)}")
    print(f"FAISS build: {env['faiss_compile_options']}"
          f" (FAISS_OPT_LEVEL: {env['faiss_opt_level'] or 'unset'})")
    if faiss_build_warning(env):
        print(faiss_build_warning(env))
    print(f"engine kernels: variant {env['kernel_variant']}, int8 {env['int8_kernel']}"
          f" (SOLVANE_DISABLE_CPU_FEATURES: {','.join(env['disabled_cpu_features']) or 'unset'})")
    print("search per shape: " + ", ".join(
        f"{r.k}x{r.d} {'prefilter' if r.prefilter else 'full scan'}"
        + (f" ({r.fallback_rows} of {r.timed_rows} rows to the full scan)" if r.prefilter else "")
        for r in results))
    if FORCED_BLAS:
        print(f"NOTE: the BLAS core was forced ({FORCED_BLAS}): the baselines run at full speed"
              " only where that core suits this processor (scripts/bench.sh unsets these"
              " variables unless BENCH_OPENBLAS_CORETYPE names a core)")
    print("\nroute: microseconds per call (median) and engine speed-up; argmin and search"
          " alone, then the like-for-like baselines that rank the models too")
    print(f"{'shape':>11} {'engine':>8} {'floor':>7} {'np argmin':>10} {'faiss srch':>10}"
          f" {'np direct':>10} {'np gemm':>9} {'faiss':>8} {'vs argmin':>10} {'vs search':>10}"
          f" {'vs direct':>10} {'vs faiss':>9}")
    for r in results:
        s = r.single_us
        print(f"{r.k:>5}x{r.d:<5} {s['engine']:8.3f} {r.floor_us:7.2f} {s['numpy_argmin']:10.2f}"
              f" {s['faiss_search']:10.2f} {s['numpy_direct']:10.2f} {s['numpy_gemm']:9.2f}"
              f" {s['faiss']:8.2f} {ratio(s['numpy_argmin'], s['engine']):>10}"
              f" {ratio(s['faiss_search'], s['engine']):>10}"
              f" {ratio(s['numpy_direct'], s['engine']):>10} {ratio(s['faiss'], s['engine']):>9}")
    for label, attribute in (("", "batch_us"), (", each call after a cache-clearing read",
                                                "cold_batch_us")):
        for rows in sorted({n for r in results for n in getattr(r, attribute)}):
            print(f"\nroute_batch of {rows} rows{label}: microseconds per embedding (median)")
            print(f"{'shape':>11} {'engine':>8} {'arrays':>8} {'floor':>7} {'faiss srch':>10}"
                  f" {'np direct':>10} {'np gemm':>9} {'faiss':>8} {'vs search':>10}"
                  f" {'arrays vs':>10} {'vs faiss':>9}")
            for r in results:
                b = getattr(r, attribute)[rows]
                ranked = "numpy_direct" in b
                print(f"{r.k:>5}x{r.d:<5} {b['engine']:8.3f} {b['engine_arrays']:8.3f}"
                      f" {r.batch_floor_us:7.2f} {b['faiss_search']:10.3f}"
                      + (f" {b['numpy_direct']:10.2f} {b['numpy_gemm']:9.2f} {b['faiss']:8.2f}"
                         if ranked else f" {'':>10} {'':>9} {'':>8}")
                      + f" {ratio(b['faiss_search'], b['engine']):>10}"
                      f" {ratio(b['faiss_search'], b['engine_arrays']):>10}"
                      + (f" {ratio(b['faiss'], b['engine']):>9}" if ranked else ""))


def draw_chart(results: list[ShapeResult], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{r.k}x{r.d}" for r in results]
    x = np.arange(len(results))
    fig, axes = plt.subplots(1, 2, figsize=(15, 5.5), sharey=False)
    big = max(results[0].batch_us)
    panels = [
        ("route (one embedding per call)", [r.single_us for r in results],
         [r.floor_us for r in results]),
        (f"route_batch ({big} rows), per embedding", [r.batch_us[big] for r in results],
         [r.batch_floor_us for r in results]),
    ]
    for ax, (title, series, floors) in zip(axes, panels):
        for name in series[0]:
            ax.plot(x, [s[name] for s in series], marker="o", label=name)
        ax.plot(x, floors, linestyle="--", color="gray", label="floor")
        ax.set_yscale("log")
        ax.set_xticks(x, labels, rotation=45)
        ax.set_xlabel("clusters x dimension")
        ax.set_ylabel("microseconds per embedding")
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# ------------------------------------------------------------ columnar batches

COLUMN_SHAPES = [(16, 384), (16, 1536), (128, 384), (128, 1536), (1024, 384), (1024, 1536)]


def bench_columnar(args, rng) -> list[dict]:
    """route_batch_arrays beside route_batch and FAISS's batch search, per row.

    FAISS's search returns arrays of ids and distances with no ranking, which
    is what route_batch_arrays returns too, so the two compare like for like.
    route_batch minus route_batch_arrays is what building one result object
    per row costs (the model ids, the Python objects); the ranking is done
    once per distinct cluster in both.
    """
    n = args.batch_sizes[-1]
    rows_out = []
    for k, d in COLUMN_SHAPES:
        checkpoint = make_checkpoint(k, d, "float32", rng)
        engine = sc.Solvane32.from_checkpoint(checkpoint)
        centers = checkpoint.cluster_centers
        index = faiss.IndexFlatL2(d)
        index.add(centers)
        batch = sample_embeddings(centers, n, rng)
        arrays = engine.route_batch_arrays(batch)
        if arrays["cluster_id"].tolist() != [r.cluster_id for r in engine.route_batch(batch)]:
            raise SystemExit(f"route_batch_arrays differs from route_batch at {k}x{d}")
        times = measure_side_by_side(
            {
                "route_batch": (lambda: engine.route_batch(batch), n),
                "route_batch_arrays": (lambda: engine.route_batch_arrays(batch), n),
                "faiss_search": (lambda: index.search(batch, 1), n),
            },
            args.repeats, args.min_seconds)
        rows_out.append({"k": k, "d": d, "rows": n, "us_per_row": times,
                         "result_objects_us_per_row": times["route_batch"] - times["route_batch_arrays"]})
    print(f"\nroute_batch_arrays over {n} rows: microseconds per row (median)")
    print(f"{'shape':>11} {'arrays':>8} {'batch':>8} {'faiss':>8} {'arrays vs faiss':>16}"
          f" {'result objects':>15}")
    for r in rows_out:
        t = r["us_per_row"]
        print(f"{r['k']:>5}x{r['d']:<5} {t['route_batch_arrays']:8.3f} {t['route_batch']:8.3f}"
              f" {t['faiss_search']:8.3f} {t['faiss_search'] / t['route_batch_arrays']:15.2f}x"
              f" {r['result_objects_us_per_row']:15.3f}")
    return rows_out


# ------------------------------------------------------------------- main


def bench_shape(k: int, d: int, args, rng, bandwidth: float, mhz: float) -> ShapeResult:
    checkpoint = make_checkpoint(k, d, "float32", rng)
    engine = sc.Solvane32.from_checkpoint(checkpoint)
    centers = checkpoint.cluster_centers
    ranking = Ranking.from_checkpoint(checkpoint)
    center_norms = (centers * centers).sum(1)
    index = faiss.IndexFlatL2(d)
    index.add(centers)

    # Exactness in both precisions, on clustered and near-tie rows alike.
    checked = check_exactness(engine, centers, sample_embeddings(centers, args.check_rows, rng))
    checkpoint64 = make_checkpoint(k, d, "float64", rng)
    centers64 = checkpoint64.cluster_centers
    checked += check_exactness(
        sc.Solvane64.from_checkpoint(checkpoint64), centers64,
        sample_embeddings(centers64, args.check_rows, rng))

    result = ShapeResult(k, d, checked, route_floor_us(k, d, 4, mhz, bandwidth),
                         compute_floor_us(k, d, mhz))
    result.prefilter = uses_prefilter(k, d, search_kernels()["int8_kernel"])
    x = sample_embeddings(centers, 1, rng)[0]
    result.fallback_rows, result.timed_rows = domain_fallbacks(x[None, :]), 1
    result.single_us = measure_side_by_side(
        {
            "engine": (lambda: engine.route(x), 1),
            "numpy_argmin": (lambda: numpy_argmin(centers, x), 1),
            "faiss_search": (lambda: index.search(x[None, :], 1), 1),
            "numpy_direct": (lambda: numpy_direct(centers, ranking, x), 1),
            "numpy_gemm": (lambda: numpy_gemm(centers, center_norms, ranking, x), 1),
            "faiss": (lambda: faiss_single(index, ranking, x), 1),
        },
        args.repeats, args.min_seconds)
    for rows in args.batch_sizes:
        batch = sample_embeddings(centers, rows, rng)
        result.fallback_rows += domain_fallbacks(batch)
        result.timed_rows += rows
        engine_and_search = {
            "engine": (lambda: engine.route_batch(batch), rows),
            "engine_arrays": (lambda: engine.route_batch_arrays(batch), rows),
            "faiss_search": (lambda: index.search(batch, 1), rows),
        }
        result.batch_us[rows] = measure_side_by_side(
            {
                **engine_and_search,
                "numpy_direct": (lambda: numpy_direct_batch(centers, ranking, batch), rows),
                "numpy_gemm": (lambda: numpy_gemm_batch(centers, center_norms, ranking, batch), rows),
                "faiss": (lambda: faiss_batch(index, ranking, batch), rows),
            },
            args.repeats, args.min_seconds)
        result.cold_batch_us[rows] = measure_side_by_side(
            engine_and_search, args.repeats, args.min_seconds, clear=args.clear)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few repeats, small batches")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results")
    parser.add_argument("--clock-ghz", type=float, default=0.0,
                        help="core clock for the compute floor (default: /proc/cpuinfo,"
                             " often the base clock; the native bench's `clock` measures it)")
    parser.add_argument("--shapes", type=str, default="",
                        help="only these shapes, e.g. 2x16,128x384 (default: all)")
    parser.add_argument("--clock", choices=("cpu", "wall"), default="cpu",
                        help="time this thread's CPU time (default) or the wall clock")
    parser.add_argument("--skip-columnar", action="store_true",
                        help="leave out the columnar table and the memory measurement")
    args = parser.parse_args()
    shapes = [tuple(int(v) for v in shape.split("x")) for shape in args.shapes.split(",")
              if shape] or SHAPES
    global CLOCK
    CLOCK = time.thread_time if args.clock == "cpu" else time.perf_counter
    args.repeats = 3 if args.quick else 7
    args.min_seconds = 0.02 if args.quick else 0.1
    args.batch_sizes = (1_000,) if args.quick else BATCH_SIZES
    args.check_rows = 50 if args.quick else 300
    faiss.omp_set_num_threads(1)
    args.clear = CacheClearer()

    rng = np.random.default_rng(2026)
    env = environment()
    env["clock"] = "thread CPU time" if args.clock == "cpu" else "wall clock"
    print(json.dumps(env, indent=2))
    if faiss_build_warning(env):
        print(faiss_build_warning(env))
    mhz = args.clock_ghz * 1e3 or env["cpu_mhz"]
    env["floor_clock_mhz"] = mhz
    results = []
    for k, d in shapes:
        bandwidth = read_bandwidth_gbs(k * d * 4, rng)
        results.append(bench_shape(k, d, args, rng, bandwidth, mhz))
        print(f"{k}x{d}: exact on {results[-1].checked_rows} rows", flush=True)
    env["load_average_at_end"] = os.getloadavg()
    print_table(results, env)
    print_targets(results, env)
    print(f"load average: {env['load_average_at_start'][0]:.1f} at the start,"
          f" {env['load_average_at_end'][0]:.1f} at the end; cores {env['cpu_affinity']}")

    columnar, memory = [], {}
    if not args.skip_columnar:
        columnar = bench_columnar(args, rng)
        memory = route_batch_memory_mib(1024, 1536, 10_000)
        print(f"\nroute_batch over 10000 rows (1024x1536): peak RSS grew by"
              f" {memory['peak_rss_growth_mib']:.1f} MiB; the results it returns take"
              f" {memory['results_python_size_mib']:.1f} MiB as Python objects")

    args.out.mkdir(parents=True, exist_ok=True)
    payload = {
        "environment": env,
        "route_batch_10000_memory_mib": memory,
        "columnar": columnar,
        "self_max_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "shapes": [
            {"k": r.k, "d": r.d, "checked_rows": r.checked_rows, "route_floor_us": r.floor_us,
             "prefilter": r.prefilter, "fallback_rows": r.fallback_rows, "timed_rows": r.timed_rows,
             "batch_floor_us": r.batch_floor_us,
             "route_us": r.single_us, "route_batch_us": {str(n): v for n, v in r.batch_us.items()},
             "route_batch_cold_us": {str(n): v for n, v in r.cold_batch_us.items()}}
            for r in results
        ],
    }
    (args.out / "bench_route.json").write_text(json.dumps(payload, indent=2))
    draw_chart(results, args.out / "bench_route.png")
    print(f"wrote {args.out / 'bench_route.json'} and {args.out / 'bench_route.png'}")


if __name__ == "__main__":
    main()
