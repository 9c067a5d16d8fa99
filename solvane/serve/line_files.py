"""JSON lines appended to files of one worker's own, rotated by size, written in a thread.

Each worker process writes its own files, named after the configured path with the host and
process id and a sequence number before the suffix (``decisions.jsonl`` ->
``decisions.web1-4242.1.jsonl``, then ``.2.jsonl`` when the first is full). With one writer
per file no two processes ever append to the same file, so lines cannot interleave
whatever their length, and rotating needs no renames that another process could race: a
full file is simply left, complete, and the next one begun. (Appends from several processes
to one file are whole only as far as the kernel happens to keep one write together; POSIX
promises that for pipes up to PIPE_BUF, not for files, and a rename-based rotation would
still have to be agreed between the writers.)

The event loop only queues a record; a thread serialises it and does the file work, so a
slow disk delays the log, never an answer. The thread writes the records' format (one
compact JSON object per line, ``solvane.feedback.json_line``) through orjson: an embedding
goes out as its float32 values in their shortest form, about thirty times faster than the
standard library formats the same list as float64. A writer that falls ``MAX_QUEUED``
records behind (a disk that stopped) drops what comes next, counted by its owner (the
metric ``solvane_log_lines_dropped_total``) and said once in the gateway's log, rather than
grow without bound.
"""

from __future__ import annotations

import glob
import os
import pathlib
import queue
import re
import socket
import threading
from collections.abc import Callable, Iterator
from typing import Any

import orjson

from solvane.serve import logs

_STOP = object()
MAX_QUEUED = 100_000
_UNSAFE = re.compile(r"[^A-Za-z0-9_-]+")


def worker_name() -> str:
    """This process's part of the file names: the host, so that gateways on several machines
    can share a directory, and the process id."""
    host = _UNSAFE.sub("-", socket.gethostname()).strip("-") or "host"
    return f"{host}-{os.getpid()}"


def numbered_path(path: str | os.PathLike[str], worker: str, number: int) -> pathlib.Path:
    """``path`` with ``.WORKER.NUMBER`` before its suffix."""
    target = pathlib.Path(os.path.expanduser(os.fspath(path)))
    return target.with_name(f"{target.stem}.{worker}.{number}{target.suffix}")


def check_writable(path: str | os.PathLike[str]) -> None:
    """Makes the folder of ``path``'s files and raises OSError unless this process may write
    there: found once before the workers start, not by each worker as it fails."""
    folder = pathlib.Path(os.path.expanduser(os.fspath(path))).parent
    folder.mkdir(parents=True, exist_ok=True)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise PermissionError(13, "Permission denied", str(folder))


def worker_files(path: str | os.PathLike[str], worker: str | None = None) -> list[pathlib.Path]:
    """Every file written for ``path`` (by ``worker``, or by any), by worker and then in the
    order they were written."""
    return [candidate for _, _, candidate in _numbered_files(path, worker)]


def _numbered_files(path: str | os.PathLike[str], worker: str | None
                    ) -> list[tuple[str, int, pathlib.Path]]:
    target = pathlib.Path(os.path.expanduser(os.fspath(path)))
    pattern = re.compile(re.escape(target.stem) + r"\.(.+)\.(\d+)" + re.escape(target.suffix))
    found = []
    for candidate in target.parent.glob(f"{glob.escape(target.stem)}.*"
                                        f"{glob.escape(target.suffix)}"):
        match = pattern.fullmatch(candidate.name)
        if match and (worker is None or match.group(1) == worker):
            found.append((match.group(1), int(match.group(2)), candidate))
    return sorted(found)


class LineFiles:
    """Appends one JSON object per line; ``name`` says which log it is in error lines, and
    ``dropped`` is called for each line the writer was too far behind to take."""

    def __init__(self, name: str, path: str | os.PathLike[str], max_bytes: int,
                 worker: str | None = None, dropped: Callable[[], None] = lambda: None):
        self.name = name
        self._dropped = dropped
        self.path = path
        self.max_bytes = max_bytes
        self.worker = worker or worker_name()
        self._queue: queue.Queue[Any] = queue.Queue(MAX_QUEUED)
        self._dropping = False
        self._file: Any = None
        self._size = 0
        self._last_error: str | None = None
        # An earlier process with the same name (a reused process id) is continued in its
        # last file, so the files stay in the order their lines were written.
        earlier = _numbered_files(path, self.worker)
        self._number = earlier[-1][1] - 1 if earlier else 0
        # Opened now, so a directory that cannot be written is found at start.
        self._next_file()
        self._thread = threading.Thread(target=self._run, name=f"{name}-log", daemon=True)
        self._thread.start()

    @property
    def current(self) -> pathlib.Path:
        return numbered_path(self.path, self.worker, self._number)

    def write(self, record: dict[str, Any]) -> None:
        """Queues ``record``; it reaches the file shortly, in the order written."""
        try:
            self._queue.put_nowait(record)
            self._dropping = False
        except queue.Full:
            self._dropped()
            if not self._dropping:
                self._dropping = True
                logs.emit("log_behind", log=self.name, queued=MAX_QUEUED)

    def close(self) -> None:
        """Writes what is queued and closes the file."""
        self._queue.put(_STOP)
        self._thread.join()

    def _run(self) -> None:
        stopping = False
        while not stopping:
            lines, stopping = self._take()
            for record in lines:
                self._append(record)
        if self._file is not None:
            self._file.close()

    def _take(self) -> tuple[list[dict[str, Any]], bool]:
        """What is queued now (waiting for at least one), and whether to stop after it."""
        lines: list[dict[str, Any]] = []
        for item in self._queued():
            if item is _STOP:
                return lines, True
            lines.append(item)
        return lines, False

    def _queued(self) -> Iterator[Any]:
        yield self._queue.get()
        while True:
            try:
                yield self._queue.get_nowait()
            except queue.Empty:
                return

    def _append(self, record: dict[str, Any]) -> None:
        try:
            line = orjson.dumps(record, option=orjson.OPT_SERIALIZE_NUMPY) + b"\n"
        except TypeError as error:  # a value that is no JSON: that line alone is lost
            self._failed(f"not JSON: {error}")
            return
        try:
            if self._file is None or (self._size and self._size + len(line) > self.max_bytes):
                self._next_file()
            # Unbuffered: one write per line, so a crash loses no line that was written.
            view = memoryview(line)
            while view:
                view = view[self._file.write(view):]
            self._size += len(line)
            self._last_error = None
        except OSError as error:
            self._file = None  # the next line tries a fresh file
            self._failed(f"{error.strerror or error}")

    def _failed(self, message: str) -> None:
        if message != self._last_error:  # once per kind of failure, not once per line
            self._last_error = message
            logs.emit("log_write_failed", log=self.name, file=str(self.current),
                      error=message)

    def _next_file(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
        while True:
            self._number += 1
            candidate = self.current
            size = candidate.stat().st_size if candidate.exists() else 0
            if size < self.max_bytes:
                break
        candidate.parent.mkdir(parents=True, exist_ok=True)
        # Owner-only: the lines may hold embeddings, and prompts when the operator asks.
        self._file = open(candidate, "ab", buffering=0,
                          opener=lambda name, flags: os.open(name, flags, 0o600))
        self._size = size
