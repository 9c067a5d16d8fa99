"""``solvane serve`` started as a user starts it, on a free loopback port, stopped at the end."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import yaml

SUPPORT_PARENT = pathlib.Path(__file__).parents[1]
READY_TIMEOUT_S = 120


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def serve(*args, env=None) -> subprocess.CompletedProcess:
    """``solvane serve ARGS`` run to its end (for the refusals before it listens)."""
    environment = dict(os.environ, **(env or {}))
    environment["PYTHONPATH"] = os.pathsep.join([str(SUPPORT_PARENT), *sys.path])
    return subprocess.run([sys.executable, "-m", "solvane.cli", "serve", *map(str, args)],
                          capture_output=True, text=True, timeout=60, env=environment)


def write_config(path: pathlib.Path, upstreams: dict, **sections) -> pathlib.Path:
    document = {"router": {"alias": "solvane", "cost_bias": 0.5, "max_attempts": 3},
                "upstreams": upstreams,
                "embedding": {"factory": "serve_support.embedders:make"}}
    for name, value in sections.items():
        document[name] = {**document.get(name, {}), **value} if value is not None else None
    path.write_text(yaml.safe_dump({k: v for k, v in document.items() if v is not None}))
    return path


class GatewayProcess:
    def __init__(self, checkpoint: pathlib.Path, config: pathlib.Path, *, workers: int = 1,
                 env: dict | None = None, extra: tuple[str, ...] = (), log: pathlib.Path):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log_path = log
        self.workers = workers
        environment = dict(os.environ, **(env or {}))
        environment["PYTHONPATH"] = os.pathsep.join([str(SUPPORT_PARENT), *sys.path])
        self._log = open(log, "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "solvane.cli", "serve", str(checkpoint), "--config",
             str(config), "--port", str(self.port), "--workers", str(workers), *extra],
            stdout=self._log, stderr=subprocess.STDOUT, env=environment)

    def wait_ready(self) -> dict:
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"the gateway exited: {self.log()}")
            try:
                with urllib.request.urlopen(self.url + "/readyz", timeout=2) as answer:
                    readiness = json.loads(answer.read())
                # One worker answering is not all of them: the kernel hands connections to
                # every worker, and one still loading would answer 503.
                if len({line["pid"] for line in self.log_lines("ready")}) >= self.workers:
                    return readiness
            except (urllib.error.URLError, ConnectionError):
                pass
            time.sleep(0.05)
        raise AssertionError(f"the gateway did not get ready: {self.log()}")

    def log(self) -> str:
        if not self._log.closed:
            self._log.flush()
        return self.log_path.read_text(errors="replace")

    def log_lines(self, event: str) -> list[dict]:
        lines = []
        # The last line may still be being written while a worker runs: only whole lines.
        for line in self.log().splitlines(keepends=True):
            if line.startswith("{") and line.endswith("\n"):
                record = json.loads(line)
                if record.get("event") == event:
                    lines.append(record)
        return lines

    def reload(self) -> None:
        self.process.send_signal(signal.SIGHUP)

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()
        return self.process.returncode
