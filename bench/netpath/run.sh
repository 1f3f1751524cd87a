#!/bin/sh
# Path benchmarks on namespaces built for the run (as root). Needs the agent built in build/.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
/usr/bin/python3 "$root/bench/netpath/trace_rtt.py" "${1:-50}"
