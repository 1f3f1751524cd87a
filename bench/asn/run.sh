#!/bin/sh
# Builds and runs the ASN table benchmark in the given build directory (default: build).
# Prints the first-use parse next to a cold memcpy of the same table, resident memory before
# and after, and the cost of one lookup.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
ninja -C "$build" bench_asn >/dev/null
"$build/bench_asn"
