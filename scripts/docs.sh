#!/usr/bin/env bash
# Builds the documentation site into build/site, with every warning an error.
#   bash scripts/docs.sh          build (the engine must be built: scripts/build.sh build/dev)
#   bash scripts/docs.sh serve    serve it at http://127.0.0.1:8000, rebuilding on every change
# SOLVANE_EXT_DIR names another directory holding the built module and its stub.
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPATH="${SOLVANE_EXT_DIR:-$PWD/build/dev/python}:$PWD"
export NO_MKDOCS_2_WARNING=1
if [ "${1:-}" = serve ]; then
  exec .venv/bin/mkdocs serve --strict
fi
.venv/bin/mkdocs build --strict --quiet
echo "docs: built build/site/index.html"
