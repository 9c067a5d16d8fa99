"""The connection to a Dask cluster, and the one engine every worker builds and keeps."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path
from typing import Any

import solvane_core_ext as ext
from solvane.checkpoints import engine_for, read_checkpoint
from solvane.progress import progress

try:
    from distributed import Client, WorkerPlugin
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("solvane.distributed needs Dask: pip install 'solvane-core[distributed]'"
                      ) from error


def connect(address: str | None = None, *, n_workers: int | None = None) -> Client:
    """A client of the scheduler at ``address``, or of a new local cluster of ``n_workers``
    single-threaded worker processes (default: one per core) when ``address`` is None; closing
    the client shuts such a local cluster down."""
    client: Client
    if address is not None:
        client = Client(address)  # type: ignore[no-untyped-call]
    else:
        # One thread per worker: an engine call holds its core, so workers give parallelism.
        client = Client(  # type: ignore[no-untyped-call]
            n_workers=n_workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
            dashboard_address=None)
    return client


class EnginePlugin(WorkerPlugin):
    """Builds one engine on every worker when registered, from checkpoint bytes or a file the
    workers can read; tasks find it by the plugin's name.

    The name carries a digest of the checkpoint's content, so registering the same checkpoint
    again keeps the engines already built (idempotent), and a changed file gets new ones.
    """

    idempotent = True

    def __init__(self, checkpoint: ext.SolvaneCheckpoint | str | os.PathLike[str]) -> None:
        if isinstance(checkpoint, ext.SolvaneCheckpoint):
            self.payload: bytes | str = checkpoint.to_msgpack_bytes()
            content = self.payload
        else:
            self.payload = os.fspath(checkpoint)
            content = Path(self.payload).read_bytes()
        self.name = f"solvane-engine-{hashlib.sha256(content).hexdigest()[:32]}"
        self.engine: ext.Solvane32 | ext.Solvane64 | None = None
        self.normalization = "none"

    def setup(self, worker: Any) -> None:
        if isinstance(self.payload, bytes):
            checkpoint = ext.SolvaneCheckpoint.from_msgpack_bytes(self.payload)
        else:
            checkpoint = read_checkpoint(self.payload)
        self.engine = engine_for(checkpoint)
        self.normalization = checkpoint.clustering.normalization


def register_engine(client: Client, checkpoint: ext.SolvaneCheckpoint | str) -> str:
    """Has every worker build the checkpoint's engine; returns the name tasks find it by."""
    plugin = EnginePlugin(checkpoint)
    client.register_plugin(plugin, name=plugin.name)
    return plugin.name


def worker_engine(plugin_name: str) -> EnginePlugin:
    """Inside a task: the engine this worker built for ``plugin_name``."""
    from distributed import get_worker

    plugin = get_worker().plugins[plugin_name]
    assert isinstance(plugin, EnginePlugin)
    return plugin


def gather(client: Client, futures: list[Any], description: str, show_progress: bool) -> list[Any]:
    """The futures' results in submission order, with a bar as they complete; the first
    failed task's exception is raised."""
    from distributed import as_completed

    completed = as_completed(futures)  # type: ignore[no-untyped-call]
    for _ in progress(completed, description, total=len(futures), enabled=show_progress):
        pass
    return list(client.gather(futures))  # type: ignore[no-untyped-call]
