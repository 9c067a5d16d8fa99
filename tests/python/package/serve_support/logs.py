"""Reading the gateway's decision and feedback logs as a test (or ``solvane update``) does."""

from __future__ import annotations

import json
import pathlib
import time

from solvane.serve.line_files import worker_files

WAIT_S = 60


def lines_of(base: pathlib.Path, *, finished: bool = True) -> list[dict]:
    """Every line of every worker's files for ``base``; each must be one whole JSON object.

    ``finished``: the writers have stopped, so a file must end at a line's end; while they
    run, a line being written is left for the next look.
    """
    records = []
    for path in worker_files(base):
        text = path.read_bytes().decode(errors="replace")
        if finished:
            assert text == "" or text.endswith("\n"), f"{path.name} ends inside a line"
        records += [json.loads(line) for line in text.split("\n")[:-1]]
    return records


def wait_for_lines(base: pathlib.Path, n: int) -> list[dict]:
    """The records once at least ``n`` have been written (the writer is a thread)."""
    deadline = time.monotonic() + WAIT_S
    while True:
        records = lines_of(base, finished=False)
        if len(records) >= n or time.monotonic() > deadline:
            return records
        time.sleep(0.05)


def records_for(base: pathlib.Path, ids) -> dict[str, dict]:
    """The records of the decisions ``ids``, by id, once all have been written."""
    wanted = set(ids)
    deadline = time.monotonic() + WAIT_S
    while True:
        found = {r["decision_id"]: r for r in lines_of(base, finished=False)
                 if r["decision_id"] in wanted}
        if len(found) == len(wanted) or time.monotonic() > deadline:
            return found
        time.sleep(0.05)
