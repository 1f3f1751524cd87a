#!/bin/sh
# Port scans and a /24 sweep through the agent's HTTP API, side by side with nmap in the same run:
# 1,024 and 65,535 closed loopback ports with 64 connects in flight against
# `nmap -sT --min-parallelism 64 --max-parallelism 64`, and a sweep of a /24 LAN of network
# namespaces (built and torn down here, as root) against `nmap -sn` on the same network.
# Usage: bench/netpath/scan.sh [build-dir] [repetitions]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
agent_bin=$build/quillforge-local-agent
[ -x "$agent_bin" ] || { echo "build the agent first: $agent_bin" >&2; exit 1; }
command -v nmap >/dev/null || { echo "nmap is missing: scripts/packages.sh bench" >&2; exit 1; }
exec /usr/bin/python3 "$root/bench/netpath/scan_bench.py" "$agent_bin" "${2:-3}"
