#!/usr/bin/env bash
# Sets up what is missing, installs the package and the baselines into .venv,
# and runs the routing benchmark. Extra arguments go to bench/bench_route.py
# (for example --quick). Writes bench/results/bench_route.{json,png}.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q -r bench/requirements.txt
.venv/bin/python -m pip install -q --no-build-isolation .
# The machine may pin OpenBLAS (inside NumPy and FAISS) to a slower core on
# some processors; the baselines run at full speed without these, and only
# this command goes without them (tests and CI keep the machine's settings).
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE .venv/bin/python bench/bench_route.py "$@"
