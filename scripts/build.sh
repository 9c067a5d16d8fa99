#!/usr/bin/env bash
# Configures and builds the native library, the GoogleTest suite and the
# extension module in one CMake tree: build/dev, or the folder given as $1.
# Extra CMake arguments follow the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/dev}
shift || true
cmake -S . -B "$build_dir" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -DSOLVANE_BUILD_PYTHON=ON \
  -DSOLVANE_BUILD_TESTS=ON \
  -DSOLVANE_WERROR=ON \
  "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
