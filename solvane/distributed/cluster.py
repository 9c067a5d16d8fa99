"""The connection to a Dask cluster, and the one engine every worker builds and keeps."""

from __future__ import annotations

import dataclasses
import hashlib
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import solvane_core_ext as ext
from solvane.checkpoints import engine_for, read_checkpoint
from solvane.checks import check_at_least
from solvane.errors import InputError
from solvane.progress import progress

try:
    from distributed import Client, WorkerPlugin
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("solvane.distributed needs Dask: pip install 'solvane-core[distributed]'"
                      ) from error


# Seconds to wait for a scheduler that does not answer: long enough for a busy scheduler on
# another machine, short enough that a wrong address is reported while the user still waits.
CONNECT_TIMEOUT = 10.0
# The local scheduler always serves HTTP (health checks, metrics); without a dashboard asked
# for, it listens on a free loopback port instead of taking 8787 on every interface.
_QUIET_HTTP = "127.0.0.1:0"


def connect(
    address: str | None = None,
    *,
    n_workers: int | None = None,
    processes: bool = True,
    dashboard: bool | str = False,
    timeout: float = CONNECT_TIMEOUT,
) -> Client:
    """A client of the scheduler at ``address``, or of a new local cluster when ``address`` is
    None; closing the client shuts such a local cluster down.

    The local cluster has ``n_workers`` single-threaded workers (default: one per core), in
    their own processes, or as threads of this one with ``processes=False``. It starts no
    dashboard unless ``dashboard`` is True (port 8787) or an address such as ``":8790"``; the
    dashboard's pages need the ``bokeh`` package.

    Raises InputError, before any work, when no scheduler answers at ``address`` within
    ``timeout`` seconds or the address cannot be understood.
    """
    client: Client
    if address is not None:
        try:
            client = Client(address, timeout=timeout)  # type: ignore[no-untyped-call]
        except OSError:
            raise InputError(f"no Dask scheduler answered within {timeout:g} s",
                             source=address) from None
        except (TypeError, ValueError) as error:
            raise InputError(f"is not a Dask scheduler address: {error}", source=address) from None
        return client
    check_at_least(1, ("n_workers", n_workers))
    if dashboard is False:
        http: dict[str, Any] = {"dashboard_address": _QUIET_HTTP,
                                "scheduler_kwargs": {"dashboard": False}}
    else:
        http = {"dashboard_address": ":8787" if dashboard is True else dashboard}
    # One thread per worker: an engine call holds its core, so workers give parallelism.
    client = Client(  # type: ignore[no-untyped-call]
        n_workers=n_workers or os.cpu_count() or 1, threads_per_worker=1, processes=processes,
        **http)
    return client


def n_workers(client: Client) -> int:
    """The workers the scheduler knows now (at least 1, for planning while they start)."""
    return max(1, len(client.scheduler_info().get("workers", {})))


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


@dataclasses.dataclass(frozen=True)
class TaskFailure:
    """What a task returns instead of raising for input it cannot use: its one-line message.

    A task that raises makes the worker log the error with a traceback and the client show a
    second one; input errors are the user's to fix, so they travel as values and reach the
    user once, as one line.
    """

    message: str


def gather(client: Client, futures: list[Any], description: str, show_progress: bool, *,
           stop: Callable[[], None] | None = None) -> list[Any]:
    """The futures' results in submission order, with a bar as they complete.

    The first task that returns a :class:`TaskFailure` ends the run with it as InputError; an
    exception raised by a task is raised here. Either way the other tasks are cancelled, or,
    when they write files and ``stop`` tells them to stop, told so and waited for, so that
    nothing writes into a folder that is being removed.
    """
    from distributed import as_completed, wait

    completed = as_completed(futures)  # type: ignore[no-untyped-call]
    try:
        for future in progress(completed, description, total=len(futures),
                               enabled=show_progress):
            result = future.result()
            if isinstance(result, TaskFailure):
                raise InputError(result.message)
    except BaseException:
        if stop is None:
            client.cancel(futures)  # type: ignore[no-untyped-call]
        else:
            stop()
            wait(futures)  # type: ignore[no-untyped-call]
        raise
    return list(client.gather(futures))  # type: ignore[no-untyped-call]
