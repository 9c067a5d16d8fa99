"""Routing every prompt of a Parquet log on the cluster, one part file per task."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import solvane_core_ext as ext
from solvane.arrow import routes_table
from solvane.checkpoints import read_checkpoint
from solvane.distributed.cluster import gather, register_engine, worker_engine
from solvane.distributed.parts import BATCH_ROWS, Part, batches, engine_rows, plan_parts

if TYPE_CHECKING:
    from distributed import Client

# Parts of the output directory written by route_parquet.
PART_NAME = "part-{:05d}.parquet"


@dataclasses.dataclass(frozen=True)
class RoutedLog:
    """What :func:`route_parquet` wrote: the part files in row order and the rows routed."""

    parts: list[str]
    n_rows: int


def _route_part(plugin_name: str, part: Part, out_path: str, cost_bias: float,
                models: Sequence[str], alternatives: int) -> int:
    import pyarrow.parquet as pq

    plugin = worker_engine(plugin_name)
    assert plugin.engine is not None
    model_ids = plugin.engine.get_supported_models()
    writer = None
    try:
        for first, batch in batches(part, ("prompt_id", "embedding")):
            rows = engine_rows(plugin, batch, part, first)
            columns = plugin.engine.route_batch_arrays(rows, cost_bias, list(models), alternatives)
            table = routes_table(columns, model_ids, prompt_ids=batch.column("prompt_id"))
            if writer is None:
                writer = pq.ParquetWriter(out_path, table.schema)
            writer.write_table(table)
    finally:
        if writer is not None:
            writer.close()
    return part.n_rows


def route_parquet(
    checkpoint: ext.SolvaneCheckpoint | str | os.PathLike[str],
    source: str | os.PathLike[str],
    output: str | os.PathLike[str],
    client: Client,
    *,
    cost_bias: float = 0.5,
    models: Sequence[str] = (),
    alternatives: int = 0,
    rows_per_part: int = 4 * BATCH_ROWS,
    show_progress: bool = False,
) -> RoutedLog:
    """Routes every prompt of a Parquet log on the cluster and writes the routes as Parquet.

    ``checkpoint``: a checkpoint, or the path of a checkpoint file that every worker can read.
    ``source``: a Parquet file or a directory of them, with ``prompt_id`` and ``embedding``.
    ``output``: a directory that receives one part file per task, ``part-00000.parquet`` on,
    whose rows in name order are the input's rows in order (files in name order): the columns
    of :func:`solvane.arrow.routes_table` with the prompt ids. A task routes whole row groups,
    about ``rows_per_part`` rows.
    """
    if isinstance(checkpoint, (str, os.PathLike)):
        read_checkpoint(checkpoint)  # a bad file is refused here, not on every worker
    parts = plan_parts(source, rows_per_part=rows_per_part)
    out_dir = Path(output)
    out_dir.mkdir(parents=True, exist_ok=True)
    plugin_name = register_engine(client, checkpoint if isinstance(checkpoint, ext.SolvaneCheckpoint)
                                  else os.fspath(checkpoint))
    paths = [os.fspath(out_dir / PART_NAME.format(i)) for i in range(len(parts))]
    futures = [
        client.submit(_route_part, plugin_name, part, path, float(cost_bias), list(models),
                      int(alternatives), pure=False)
        for part, path in zip(parts, paths)
    ]
    counts = gather(client, futures, "routing", show_progress)
    return RoutedLog(paths, int(sum(counts)))
