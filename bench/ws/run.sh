#!/bin/sh
# WebSocket sessions through the agent against a direct python3-websockets client in the same run:
# echo round trips per second (small and 64 KiB messages) and the agent's resident memory with 16
# open sessions.
# Usage: bench/ws/run.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
agent_bin=$build/quillforge-local-agent
[ -x "$agent_bin" ] || { echo "build the agent first: $agent_bin" >&2; exit 1; }
exec /usr/bin/python3 "$root/bench/ws/ws_bench.py" "$agent_bin"
