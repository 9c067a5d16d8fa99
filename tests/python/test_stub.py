"""The generated type stub, as a type checker sees it."""

import difflib
import os
import pathlib
import re
import site
import subprocess
import sys

import pytest
from conftest import RUNS_UNDER_ASAN

import solvane_core_ext as ext

HERE = pathlib.Path(__file__).parent
STUB = pathlib.Path(ext.__file__).with_name("solvane_core_ext.pyi")
# The whole Python surface as it should render; scripts/update_stub.sh rewrites it.
REFERENCE_STUB = HERE.parents[1] / "python" / "solvane_core_ext.pyi.ref"

# Generating the stub means importing the module at build time, which an
# instrumented module cannot do without its runtime: sanitizer builds have none.
pytestmark = pytest.mark.skipif(RUNS_UNDER_ASAN, reason="sanitizer builds generate no stub")


def installed() -> bool:
    return STUB.parent in {pathlib.Path(p) for p in site.getsitepackages()}


def mypy(tmp_path: pathlib.Path, source: str) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    if not installed():
        # A build tree: point mypy at the stub beside the module. Installed,
        # mypy finds the stub package by itself (and refuses site-packages here).
        env["MYPYPATH"] = str(STUB.parent)
    return subprocess.run(
        [
            sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
            "--cache-dir", str(tmp_path / "mypy_cache"), str(HERE / source),
        ],
        env=env, capture_output=True, text=True, check=False,
    )


def test_stub_sits_next_to_the_module():
    text = STUB.read_text()
    for name in ("class Solvane32:", "def route_batch(", "def load_checkpoint(path: str)"):
        assert name in text
    if installed():
        assert (STUB.parent / "solvane_core_ext-stubs" / "__init__.pyi").read_text() == text


def test_stub_matches_the_reference_line_by_line():
    expected = REFERENCE_STUB.read_text().splitlines()
    generated = STUB.read_text().splitlines()
    diff = "\n".join(
        difflib.unified_diff(expected, generated, str(REFERENCE_STUB), str(STUB), lineterm="")
    )
    assert not diff, "the Python surface changed; run scripts/update_stub.sh if intended:\n" + diff


def test_typed_usage_passes(tmp_path):
    run = mypy(tmp_path, "typed_usage.py")
    assert run.returncode == 0, run.stdout + run.stderr


def test_misuse_is_reported_on_every_marked_line(tmp_path):
    source = HERE / "typed_misuse.py"
    marked = {
        number
        for number, line in enumerate(source.read_text().splitlines(), start=1)
        if line.endswith("# error")
    }
    run = mypy(tmp_path, "typed_misuse.py")
    reported = {int(n) for n in re.findall(r"typed_misuse\.py:(\d+): error", run.stdout)}
    assert reported == marked, run.stdout + run.stderr
