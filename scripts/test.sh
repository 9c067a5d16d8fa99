#!/usr/bin/env bash
# Sets up what is missing, builds with warnings as errors, and runs every
# test: the native GoogleTest suite through ctest, then the Python suite, and
# builds the documentation site strictly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The Python sources first: a lint finding fails in seconds, not after the suites.
.venv/bin/ruff check solvane tests bench examples scripts docs
bash scripts/build.sh build/dev
ctest --test-dir build/dev --output-on-failure --parallel "$(nproc)"
PYTHONPATH="$PWD/build/dev/python:$PWD" .venv/bin/python -m pytest -q tests/python
bash scripts/docs.sh
