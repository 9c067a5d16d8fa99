#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (as root, or via
# sudo) and a virtual environment in .venv with the pinned PyPI packages.
# Safe to run twice: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(g++ make cmake libgtest-dev clang libclang-rt-14-dev ${SOLVANE_EXTRA_DEBIAN_PACKAGES:-})
missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
.venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 11), sys.version' \
  || { echo "setup: .venv must use CPython 3.11" >&2; exit 1; }

# Reinstall only when the pinned list changed since the last run. SOLVANE_REQUIREMENTS names
# a subset of the list (scripts/example.sh leaves out PyTorch); a later full run completes it.
requirements=${SOLVANE_REQUIREMENTS:-requirements-dev.txt}
stamp=.venv/requirements-dev.installed
if ! cmp -s "$requirements" "$stamp"; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r "$requirements"
  cp "$requirements" "$stamp"
fi
