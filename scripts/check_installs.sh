#!/usr/bin/env bash
# Installs the package the ways a user does, each into a fresh virtual environment under
# build/installs/, and runs the smoke check (scripts/smoke.sh) there:
#   bash scripts/check_installs.sh wheels   each wheel in dist/ (scripts/wheels.sh) into its
#                                           own CPython, binaries only, no compiler: the
#                                           engine part of the smoke check
#   bash scripts/check_installs.sh newest   the clone with every extra but embed-torch, pip
#                                           resolving each range to its newest release (no
#                                           pins, no constraints of ours): the whole check
#   bash scripts/check_installs.sh lowest   the CPython 3.11 wheel with the same extras at the
#                                           lower bound of every range (scripts/lower_bounds.py):
#                                           the whole check, then again with the newest NumPy
# The versions each environment resolved go to build/installs/<name>.txt. pip's cache is
# shared with every other install, so a second run downloads nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
EXTRAS="train,plot,embed,serve,distributed"

fresh_venv() {  # fresh_venv PYTHON NAME: prints the folder of a new, empty environment
  local folder=build/installs/$2
  rm -rf "$folder"
  "$1" -m venv "$folder"
  "$folder/bin/python" -m pip install -q --upgrade pip
  echo "$folder"
}

record() {  # record VENV: writes the resolved versions and refuses PyTorch (a CUDA build)
  "$1/bin/python" -m pip list --format=freeze >"$1.txt"
  if grep -i -E '^(torch|nvidia-.*)==' "$1.txt"; then
    echo "check_installs: the install pulled in PyTorch or CUDA libraries" >&2
    exit 1
  fi
  echo "check_installs: $1 holds $(tr '\n' ' ' <"$1.txt")"
}

wheel_for() {  # wheel_for VERSION: the wheel in dist/ for CPython VERSION (e.g. 3.11)
  local tag=cp${1/./}
  compgen -G "dist/solvane_core-*-$tag-$tag-manylinux*.whl" | head -n 1
}

check_wheels() {
  local wheel version python venv
  for wheel in dist/solvane_core-*.whl; do
    [ -e "$wheel" ] || { echo "check_installs: no wheels in dist/ (run scripts/wheels.sh)" >&2; exit 1; }
    version=$(basename "$wheel" | sed -E 's/.*-cp3([0-9]+)-cp3[0-9]+-.*/3.\1/')
    python=$(bash scripts/find_python.sh "$version")
    echo "check_installs: $(basename "$wheel") on $("$python" --version)"
    venv=$(fresh_venv "$python" "wheel-$version")
    # --only-binary: should anything need compiling here, the install fails instead.
    "$venv/bin/python" -m pip install -q --only-binary :all: "$wheel"
    record "$venv"
    bash scripts/smoke.sh "$venv" engine
  done
}

check_newest() {
  local venv
  venv=$(fresh_venv "$(bash scripts/find_python.sh 3.11)" newest)
  "$venv/bin/python" -m pip install -q ".[$EXTRAS]"
  record "$venv"
  bash scripts/smoke.sh "$venv"
}

check_lowest() {
  local venv wheel
  wheel=$(wheel_for 3.11) || { echo "check_installs: no CPython 3.11 wheel in dist/" >&2; exit 1; }
  venv=$(fresh_venv "$(bash scripts/find_python.sh 3.11)" lowest)
  mapfile -t bounds < <("$venv/bin/python" scripts/lower_bounds.py "$EXTRAS")
  echo "check_installs: lower bounds ${bounds[*]}"
  "$venv/bin/python" -m pip install -q --only-binary :all: "$wheel[$EXTRAS]" "${bounds[@]}"
  record "$venv"
  bash scripts/smoke.sh "$venv"
  # The oldest extras beside the newest NumPy they declare they accept: NumPy 2 refuses
  # modules built for NumPy 1.
  mapfile -t others < <(printf '%s\n' "${bounds[@]}" | grep -v -i '^numpy==')
  "$venv/bin/python" -m pip install -q --only-binary :all: --upgrade numpy "$wheel[$EXTRAS]" \
    "${others[@]}"
  echo "check_installs: the same with $("$venv/bin/python" -m pip list --format=freeze | grep -i '^numpy==')"
  bash scripts/smoke.sh "$venv"
}

case "${1:-}" in
  wheels) check_wheels ;;
  newest) check_newest ;;
  lowest) check_lowest ;;
  *) echo "usage: check_installs.sh wheels|newest|lowest" >&2; exit 2 ;;
esac
