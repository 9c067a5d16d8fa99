#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) in build/fuzz and
# runs each for SECONDS (default 60), starting from its seed corpus in
# fuzz/corpus. New inputs go to build/fuzz/corpus/<target>, never into the
# repository; a crash, leak, sanitizer report, timeout or out-of-memory stops
# the run with a non-zero status and leaves the input in
# build/fuzz/artifacts/<target>/.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]   # targets: json_reader msgpack_reader round_trip prefilter
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(json_reader msgpack_reader round_trip prefilter)

bash scripts/setup.sh
cmake -S . -B build/fuzz \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -DSOLVANE_BUILD_FUZZ=ON \
  -DSOLVANE_BUILD_TESTS=OFF \
  -DSOLVANE_WERROR=ON >/dev/null
cmake --build build/fuzz --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build/fuzz/logs
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  artifacts=build/fuzz/artifacts/$target
  log=build/fuzz/logs/$target.log
  mkdir -p "$work" "$artifacts"
  echo "fuzz: $target for ${seconds}s (log: $log)"
  # -timeout: no input may take long; -rss_limit_mb also caps any single
  # allocation, so an input that asks for gigabytes is reported.
  # The dictionary holds checkpoint tokens; the prefilter target reads bytes.
  dictionary=(-dict=fuzz/checkpoint.dict)
  [[ $target == prefilter ]] && dictionary=()
  if ! "build/fuzz/fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" \
    "${dictionary[@]}" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz: $target failed; the input is in $artifacts/" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|peak_rss_mb)|^Done' "$log"
done
