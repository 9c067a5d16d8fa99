"""Running the app: uvicorn on uvloop and httptools, in this process or in N workers that
share one listening socket.

The supervisor here, not uvicorn's, starts the workers: a SIGHUP must reach every worker as
"reload the checkpoint" (each swaps it itself, finishing its requests on the old one), not
restart them. A worker that dies is started again, unless its first load failed. The HTTP
protocol is uvicorn's httptools one with bounds on the headers (``protocol.py``).
"""

from __future__ import annotations

import dataclasses
import ipaddress
import json
import multiprocessing
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
from typing import Any

from solvane.serve import logs, names
from solvane.serve.config import LimitsSection, read_config
from solvane.serve.decision_ids import new_key

_APP = "solvane.serve.app:create_app"
_GRACEFUL_SHUTDOWN_S = 30


@dataclasses.dataclass(frozen=True)
class ServeSettings:
    checkpoint: str
    config: str
    host: str = "127.0.0.1"
    port: int = 8000
    workers: int = 1
    watch: bool = False


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def serve(settings: ServeSettings) -> int:
    """Serves until SIGINT or SIGTERM; returns the exit status."""
    logs.configure()
    # The workers sign decision ids with one key made here, so that feedback can reach any
    # of them (see decision_ids.py); the settings travel only to this process's children.
    os.environ[names.SETTINGS_VARIABLE] = json.dumps({"checkpoint": settings.checkpoint,
                                                "config": settings.config,
                                                "watch": settings.watch,
                                                "workers": settings.workers,
                                                "decision_key": new_key()})
    own_metrics_dir = "PROMETHEUS_MULTIPROC_DIR" not in os.environ
    if own_metrics_dir:
        # Set before any worker imports prometheus_client: it picks its storage at import.
        os.environ["PROMETHEUS_MULTIPROC_DIR"] = tempfile.mkdtemp(prefix="solvane-metrics-")
    if "prometheus_client" in sys.modules and own_metrics_dir:
        raise RuntimeError("prometheus_client was imported before its multiprocess directory "
                           "was set: the metrics would not be shared")
    try:
        config = _uvicorn_config(settings, read_config(settings.config).limits)
        if settings.workers == 1:
            import uvicorn

            uvicorn.Server(config).run()
            return 0
        return _supervise(config, settings.workers)
    finally:
        if own_metrics_dir:
            shutil.rmtree(os.environ.pop("PROMETHEUS_MULTIPROC_DIR"), ignore_errors=True)


def _uvicorn_config(settings: ServeSettings, limits: LimitsSection) -> Any:
    import uvicorn

    from solvane.serve.protocol import LIMITS_ATTRIBUTE, BoundedHttpToolsProtocol, HeaderLimits

    config = uvicorn.Config(_APP, factory=True, host=settings.host, port=settings.port,
                            loop="uvloop", http=BoundedHttpToolsProtocol, lifespan="on",
                            access_log=False, log_level="warning", backlog=4096,
                            server_header=False, timeout_graceful_shutdown=_GRACEFUL_SHUTDOWN_S)
    # Pickled with the config into every worker, where each connection's protocol reads it.
    setattr(config, LIMITS_ATTRIBUTE, HeaderLimits(limits.read_timeout_s, limits.max_header_bytes,
                                                   limits.max_headers))
    return config


def _run_worker(config: Any, sockets: list[socket.socket]) -> None:
    import uvicorn

    # The supervisor decides about stopping; a Ctrl-C in the terminal reaches it too.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    uvicorn.Server(config).run(sockets=sockets)


def _supervise(config: Any, n_workers: int) -> int:
    from prometheus_client import multiprocess

    listening = config.bind_socket()
    context = multiprocessing.get_context("spawn")
    workers: list[Any] = []
    stopping = False
    status = 0

    def start() -> Any:
        process = context.Process(target=_run_worker, args=(config, [listening]), daemon=False)
        process.start()
        return process

    def forward(signum: int, _frame: Any) -> None:
        for process in workers:
            if process.is_alive() and process.pid is not None:
                os.kill(process.pid, signum)

    def stop(_signum: int, _frame: Any) -> None:
        nonlocal stopping
        stopping = True
        forward(signal.SIGTERM, None)

    signal.signal(signal.SIGHUP, forward)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    workers.extend(start() for _ in range(n_workers))
    logs.emit("supervising", workers=[p.pid for p in workers], pid=os.getpid())
    while not stopping:
        time.sleep(0.2)
        for i, process in enumerate(workers):
            if process.is_alive() or stopping:
                continue
            multiprocess.mark_process_dead(process.pid)  # type: ignore[no-untyped-call]
            if process.exitcode == names.EXIT_LOAD_FAILED:
                logs.emit("worker_failed", pid=process.pid, exitcode=process.exitcode)
                stopping, status = True, 1
                forward(signal.SIGTERM, None)
                break
            logs.emit("worker_restarted", pid=process.pid, exitcode=process.exitcode)
            workers[i] = start()
    for process in workers:
        process.join(_GRACEFUL_SHUTDOWN_S + 5)
        if process.is_alive():
            process.kill()
            process.join()
    listening.close()
    return status
