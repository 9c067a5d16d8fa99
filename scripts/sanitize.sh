#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs both suites: the native one directly (leak checking on), the Python one
# against the instrumented module with the sanitizer runtimes preloaded into
# the interpreter (leak checking off: the interpreter itself keeps memory
# until exit by design). The solvane package's own tests (tests/python/package)
# exercise pure Python on top of the engine and large third-party native
# libraries, so they run once, in the plain test command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/sanitize -DSOLVANE_SANITIZE=ON
ctest --test-dir build/sanitize --output-on-failure --parallel "$(nproc)"
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 \
  PYTHONPATH="$PWD/build/sanitize/python" \
  .venv/bin/python -m pytest -q -p no:cacheprovider tests/python --ignore=tests/python/package
