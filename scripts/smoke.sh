#!/usr/bin/env bash
# Runs the smoke check (scripts/smoke.py) against the solvane-core installed in a virtual
# environment, from an empty folder so that the clone's own source cannot be imported.
#   bash scripts/smoke.sh VENV          everything: engine, embed, train, evaluate, route, serve
#   bash scripts/smoke.sh VENV engine   the wheel alone (needs only NumPy)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=$(cd "${1:?usage: smoke.sh VENV [engine|all]}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$venv/bin/python" -I "$root/scripts/smoke.py" "${2:-all}"
