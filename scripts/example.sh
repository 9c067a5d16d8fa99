#!/usr/bin/env bash
# Sets up what is missing, installs the package with its train, plot, embed and serve extras
# into .venv the way a user would (pip install .), and runs the whole loop on the bundled
# prompts: embed with a real model (on ONNX Runtime), train, evaluate, calibrate, route new
# prompts as text, then serve the trained checkpoint as a gateway, send it a few prompts, and
# run one round of learning from the traffic (feedback, solvane update, reload).
set -euo pipefail
cd "$(dirname "$0")/.."
# The demo needs no PyTorch: the pinned list without the embed-torch extra's packages, which
# only the tests comparing the two runtimes use (scripts/test.sh installs them).
mkdir -p build
grep -v -E '^(torch|sentence-transformers)==' requirements-dev.txt > build/requirements-example.txt
SOLVANE_REQUIREMENTS=build/requirements-example.txt bash scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation ".[train,plot,embed,serve]"
.venv/bin/python examples/text_loop.py "${1:-build/demo}"
.venv/bin/python examples/serve_demo.py "${1:-build/demo}/checkpoint.json"
