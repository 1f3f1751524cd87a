#!/bin/sh
# Latency of the vault through the agent's HTTP API (write and read of a 1 MiB document, listing
# of 64 documents), side by side with sqlite3 storing the same bytes in one table with
# synchronous=FULL, on the same file system and in the same run, and next to nginx serving the
# agent's read and list answers as static files.
# Usage: bench/vault/run.sh [build-dir] [iterations]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
agent_bin=$build/quillforge-local-agent
[ -x "$agent_bin" ] || { echo "build the agent first: $agent_bin" >&2; exit 1; }
command -v nginx >/dev/null || "$root/scripts/packages.sh" bench
exec /usr/bin/python3 "$root/bench/vault/vault_bench.py" "$agent_bin" "${2:-200}"
