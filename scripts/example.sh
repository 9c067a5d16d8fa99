#!/usr/bin/env bash
# Sets up what is missing, installs the package into .venv the way a user
# would (pip install .), and routes the bundled sample embeddings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation .
.venv/bin/python examples/route_example.py
