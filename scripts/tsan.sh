#!/usr/bin/env bash
# Builds the native library and the GoogleTest suite with ThreadSanitizer in
# build/tsan and runs the suite, so the concurrency cases are watched for
# races. The extension module is left out: the interpreter would need the
# runtime preloaded, and Python calls never run concurrently anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/tsan -DSOLVANE_TSAN=ON -DSOLVANE_BUILD_PYTHON=OFF
# halt_on_error: the first race fails its test instead of only being printed.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure --parallel "$(nproc)"
