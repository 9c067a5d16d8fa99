"""Routing prompt logs and counting training outcomes on a Dask cluster.

Why Dask: its distributed scheduler is the common engine of the PyData stack for tables such
as Parquet logs; it runs the same code on a laptop (a local cluster inside this process, no
service to install) and on many machines (``dask scheduler`` on one node, ``dask worker
ADDRESS`` on the others); and it is a light pure-Python install. Work is planned here as plain
tasks over Parquet row groups, so no dataframe library is needed: each task reads its row
groups where the workers run, routes or counts them, and writes or returns only the result.

Each worker builds its engine once, from the checkpoint's bytes or file, when the engine is
registered with it (a worker plugin); every task on that worker reuses it.

Input tables are Parquet files (or directories of them) with an ``embedding`` column of
equal-length lists of numbers; routing also reads a ``prompt_id`` column, and training reads
one score column per model, named by the model id (in [0, 1], null or NaN where not
evaluated).

One module per job: ``cluster`` (the connection and the engine on every worker), ``parts``
(planning the input's row groups into tasks), ``routing`` and ``training``.
"""

from solvane.distributed.cluster import EnginePlugin, connect
from solvane.distributed.parts import BATCH_ROWS, Part, plan_parts
from solvane.distributed.routing import PART_NAME, RoutedLog, route_parquet
from solvane.distributed.training import (
    TRAINING_SAMPLE,
    PartCounts,
    count_outcomes_parquet,
    fit,
    fold_of,
    sample_embeddings,
)

__all__ = [
    "BATCH_ROWS",
    "PART_NAME",
    "TRAINING_SAMPLE",
    "EnginePlugin",
    "Part",
    "PartCounts",
    "RoutedLog",
    "connect",
    "count_outcomes_parquet",
    "fit",
    "fold_of",
    "plan_parts",
    "route_parquet",
    "sample_embeddings",
]
