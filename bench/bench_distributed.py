"""Rows per second routing a Parquet prompt log on a local Dask cluster.

Writes a synthetic log (default 1,000,000 prompts of 384 dimensions around 128 centers, in
row groups of 65,536 rows), then measures, side by side in one run:

* the engine alone: ``route_batch_arrays`` over the whole log held in memory, one process;
* ``solvane.distributed.route_parquet`` on local clusters of 1 and 2 single-threaded worker
  processes: reading the Parquet row groups, checking every row, normalising, routing and
  writing the routes into a folder that is moved into place at the end;
* what the row checks cost: one batch of 65,536 rows read and normalised as the engine takes
  it, beside the same batch checked row by row (which also normalises it).

The cluster is started before the clock runs (a running cluster is the usual case); each
timing is the median of --repeats runs. Usage:
python bench/bench_distributed.py [--rows N] [--workers 1 2] [--out DIR]
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).parents[1]))

from solvane import distributed  # noqa: E402
from solvane.arrow import embedding_matrix  # noqa: E402
from solvane.checkpoints import Model, build_checkpoint, engine_for  # noqa: E402
from solvane.distributed.validity import check_batch  # noqa: E402
from solvane.normalization import normalize  # noqa: E402

ROW_GROUP = 65_536


def write_log(path: Path, n_rows: int, centers: np.ndarray, rng: np.random.Generator) -> None:
    """n_rows prompts near random centers, written a row group at a time to bound memory."""
    d = centers.shape[1]
    schema = pa.schema([("prompt_id", pa.int64()), ("embedding", pa.list_(pa.float32(), d))])
    # Dictionary encoding finds nothing to share among float embeddings and slows reading.
    with pq.ParquetWriter(path, schema, use_dictionary=["prompt_id"]) as writer:
        for first in range(0, n_rows, ROW_GROUP):
            n = min(ROW_GROUP, n_rows - first)
            rows = centers[rng.integers(0, len(centers), n)] + 0.3 * rng.standard_normal((n, d))
            flat = pa.array(rows.astype(np.float32).ravel())
            writer.write_table(pa.table(
                {"prompt_id": pa.array(np.arange(first, first + n)),
                 "embedding": pa.FixedSizeListArray.from_arrays(flat, d)}, schema=schema))


def timed(fn, repeats: int) -> float:
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--clusters", type=int, default=128)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results")
    args = parser.parse_args()

    rng = np.random.default_rng(2026)
    centers = rng.standard_normal((args.clusters, args.dim))
    centers /= np.linalg.norm(centers, axis=1, keepdims=True)
    models = [Model(f"provider{j % 4}/model-{j}", 0.1 * (j + 1), 0.3 * (j + 1)) for j in range(12)]
    checkpoint = build_checkpoint(centers, rng.uniform(0.02, 0.6, (12, args.clusters)), models)
    work = Path(tempfile.mkdtemp(prefix="solvane-bench-"))
    try:
        log = work / "log.parquet"
        write_log(log, args.rows, centers, rng)
        print(f"wrote {args.rows} rows, {log.stat().st_size / 2**20:.0f} MiB", flush=True)

        engine = engine_for(checkpoint)
        table = pq.read_table(log, columns=["embedding"])
        rows = normalize(embedding_matrix(table.column("embedding")), "l2", "float32")
        del table
        # Bound now: the matrix is deleted once it is timed.
        results = {"engine_route_batch_arrays": args.rows / timed(
            functools.partial(engine.route_batch_arrays, rows), args.repeats)}
        del rows
        batch = next(pq.ParquetFile(log).iter_batches(ROW_GROUP))
        read = timed(lambda: normalize(embedding_matrix(batch.column("embedding"),
                                                        dtype="float32"), "l2", "float32"),
                     args.repeats * 5)
        checked = timed(lambda: check_batch(batch, dim=args.dim, dtype="float32",
                                            normalization="l2", path="log", row_group=0,
                                            first_row=1, id_column="prompt_id"),
                        args.repeats * 5)
        results["batch_read_and_normalise"] = batch.num_rows / read
        results["batch_checked_and_normalised"] = batch.num_rows / checked
        for n_workers in args.workers:
            with distributed.connect(n_workers=n_workers) as client:
                client.wait_for_workers(n_workers)
                run = lambda: distributed.route_parquet(  # noqa: E731
                    checkpoint, log, work / "routed", client, overwrite=True)
                run()  # the workers build their engines and warm their imports
                results[f"route_parquet_{n_workers}_workers"] = args.rows / timed(run, args.repeats)
            shutil.rmtree(work / "routed")
            print(f"{n_workers} workers done", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    processor = next((line.split(":", 1)[1].strip()
                      for line in Path("/proc/cpuinfo").read_text().splitlines()
                      if line.startswith("model name")), platform.processor())
    print(f"\n{args.rows} rows, {args.clusters} clusters x {args.dim} dims, float32, 12 models; "
          f"{processor}, {len(os.sched_getaffinity(0))} cores")
    for name, rate in results.items():
        print(f"{name:>30}: {rate:12,.0f} rows/s")
    args.out.mkdir(parents=True, exist_ok=True)
    payload = {"rows": args.rows, "clusters": args.clusters, "dim": args.dim,
               "processor": processor, "rows_per_second": results}
    (args.out / "bench_distributed.json").write_text(json.dumps(payload, indent=2))


if __name__ == "__main__":
    main()
