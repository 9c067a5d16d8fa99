#!/usr/bin/env bash
# Regenerates python/solvane_core_ext.pyi.ref, the reference copy of the
# module's type stub that tests/python/test_stub.py compares with the stub a
# build generates. Run it after any change to the Python surface (a class,
# member, signature or docstring) and commit the diff it leaves.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build/dev
cp build/dev/python/solvane_core_ext.pyi python/solvane_core_ext.pyi.ref
git --no-pager diff --stat -- python/solvane_core_ext.pyi.ref
