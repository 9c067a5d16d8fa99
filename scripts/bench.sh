#!/usr/bin/env bash
# Sets up what is missing, installs the package and the baselines into .venv,
# and runs the routing benchmark. Extra arguments go to bench/bench_route.py
# (for example --quick). Writes bench/results/bench_route.{json,png}.
# BENCH_CPUS pins the run to those cores (taskset -c, e.g. BENCH_CPUS=3);
# BENCH_OPENBLAS_CORETYPE forces that OpenBLAS core for NumPy's and FAISS's
# copies (e.g. SkylakeX on AMD Zen 5, which FAISS's copy does not recognise);
# FAISS_OPT_LEVEL (upper case: AVX2, AVX512) picks FAISS's build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q -r bench/requirements.txt
.venv/bin/python -m pip install -q --no-build-isolation .
# The machine may pin OpenBLAS (inside NumPy and FAISS) to a slower core on
# some processors; the baselines run at full speed without these, and only
# this command goes without them (tests and CI keep the machine's settings).
pin=()
if [[ -n "${BENCH_CPUS:-}" ]]; then pin=(taskset -c "$BENCH_CPUS"); fi
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
  ${BENCH_OPENBLAS_CORETYPE:+OPENBLAS_CORETYPE="$BENCH_OPENBLAS_CORETYPE"} \
  "${pin[@]}" .venv/bin/python bench/bench_route.py "$@"
