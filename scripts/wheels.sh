#!/usr/bin/env bash
# Builds what a release ships into dist/: the sdist and one binary wheel per CPython that the
# package supports (3.11, 3.12, 3.13) and that this machine has (on PATH, or under pyenv),
# each wheel repaired by auditwheel to the oldest manylinux tag its symbols allow.
#
# The wheels are built from the sdist, each by pip in an isolated build environment filled
# from the package registry (scikit-build-core, nanobind and the header packages of
# pyproject.toml): what a user who builds the sdist gets, and proof that it builds with
# nothing but what the registry has. CPython 3.10 is not
# built: the gateway uses asyncio.timeout and the current NumPy needs 3.11.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"  # auditwheel runs patchelf from here
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

rm -rf dist build/wheels
mkdir -p dist build/wheels/raw
.venv/bin/python -m build --sdist --outdir dist . >build/wheels/sdist.log 2>&1 \
  || { tail -n 40 build/wheels/sdist.log; exit 1; }

built=0
for version in 3.11 3.12 3.13; do
  if ! python=$(bash scripts/find_python.sh "$version"); then
    echo "wheels: no CPython $version on this machine, skipped"
    continue
  fi
  "$python" -m venv "build/wheels/venv-$version"
  log=build/wheels/wheel-$version.log
  if ! "build/wheels/venv-$version/bin/python" -m pip wheel --no-deps --wheel-dir build/wheels/raw \
      dist/solvane_core-*.tar.gz >"$log" 2>&1; then
    tail -n 40 "$log"
    exit 1
  fi
  built=$((built + 1))
done
((built)) || { echo "wheels: found none of CPython 3.11, 3.12, 3.13" >&2; exit 1; }

for wheel in build/wheels/raw/*.whl; do
  auditwheel repair --wheel-dir dist "$wheel" >build/wheels/repair.log 2>&1 \
    || { cat build/wheels/repair.log; exit 1; }
done
ls -l dist
