#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang-19 under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each over its seed corpus for a fixed number of runs.
# A crash, a leak, a sanitizer report or a failed property fails the script.
#   QF_FUZZ_RUNS     runs per target (default 50000); a target's `options` file may set its own
#   QF_FUZZ_SECONDS  run each target for this long instead of a number of runs
#   QF_FUZZ_BUILD    build directory (default build-fuzz)
#   scripts/fuzz.sh [target...]   only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QF_FUZZ_BUILD:-build-fuzz}
runs=${QF_FUZZ_RUNS:-50000}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_FUZZ=ON \
  -DQF_BUILD_AGENT=OFF "${launcher[@]}" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/*/; do
    [ -f "$dir/target.cmake" ] && targets+=("$(basename "$dir")")
  done
fi
ninja -C "$build" -j"$(nproc)" "${targets[@]/#/fuzz_}"

failed=()
for name in "${targets[@]}"; do
  dir=tests/fuzz/$name
  options=()
  [ -f "$dir/options" ] && read -r -a options < "$dir/options"
  if [ -n "${QF_FUZZ_SECONDS:-}" ]; then
    limit=(-max_total_time="$QF_FUZZ_SECONDS" -runs=-1)
  elif grep -q -- "-runs=" <<<"${options[*]:-}"; then
    limit=()
  else
    limit=(-runs="$runs")
  fi
  # New inputs go to a scratch directory; the checked-in corpus is only read.
  scratch=$(mktemp -d)
  log="$build/fuzz_$name.log"
  started=$(date +%s)
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz_$name" "${options[@]}" "${limit[@]}" -artifact_prefix="$build/crash-$name-" \
      "$scratch" "$dir/corpus" >"$log" 2>&1; then
    executions=$(grep -Eo '^Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || echo "?")
    echo "fuzz_$name: $executions executions in $(( $(date +%s) - started )) s"
  else
    echo "fuzz_$name: FAILED (log: $log)"
    grep -E "ERROR|SUMMARY|property failed|Test unit written" "$log" | head -5 || true
    failed+=("$name")
  fi
  # libFuzzer writes only files there: remove them, then the empty directory.
  find "$scratch" -mindepth 1 -maxdepth 1 -type f -delete
  rmdir "$scratch"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed fuzz targets: ${failed[*]}" >&2
  exit 1
fi
