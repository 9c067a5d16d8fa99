"""The solvane package type-checks under mypy --strict against the engine's stub."""

import os
import pathlib
import site
import subprocess
import sys

import solvane_core_ext as ext

ROOT = pathlib.Path(__file__).parents[3]


def test_the_package_passes_mypy_strict(tmp_path):
    env = dict(os.environ)
    stub = pathlib.Path(ext.__file__).with_name("solvane_core_ext.pyi")
    if stub.parent not in {pathlib.Path(p) for p in site.getsitepackages()}:
        # A build tree: point mypy at the stub beside the module. Installed, mypy finds the
        # stub by itself (and refuses site-packages on its path).
        env["MYPYPATH"] = str(stub.parent)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "mypy_cache"), "-p", "solvane"],
        cwd=ROOT, env=env, capture_output=True, text=True, check=False,
    )
    assert run.returncode == 0, run.stdout + run.stderr
