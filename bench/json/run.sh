#!/bin/sh
# Builds and runs the strict JSON reader benchmark in the given build directory (default: build).
# For 2 MiB texts of hostile shapes, prints the strict reader's time and memory next to
# nlohmann::json::parse (no duplicate or depth checks) reading the same text in the same run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
ninja -C "$build" bench_json >/dev/null
"$build/bench_json"
