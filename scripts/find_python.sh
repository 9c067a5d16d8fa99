#!/usr/bin/env bash
# Prints the interpreter of CPython VERSION (e.g. 3.12): the one on PATH, or else pyenv's,
# whose shims answer only for the versions selected. Fails when the machine has none.
set -euo pipefail
version=${1:?usage: find_python.sh VERSION}
if found=$(command -v "python$version" 2>/dev/null) && "$found" -c '' 2>/dev/null; then
  echo "$found"
  exit 0
fi
for found in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
  if [ -x "$found" ]; then
    echo "$found"
    exit 0
  fi
done
exit 1
