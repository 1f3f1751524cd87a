#!/bin/sh
# The agent's http.request against a local nginx, side by side with the same requests sent to
# nginx directly on a fresh connection each, in the same run: a 1 KiB GET (p50), a 16 MiB body
# (median) with the agent's resident memory meanwhile, and requests per second with 16 clients.
# Usage: bench/http/run.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
agent_bin=$build/quillforge-local-agent
[ -x "$agent_bin" ] || { echo "build the agent first: $agent_bin" >&2; exit 1; }
exec /usr/bin/python3 "$root/bench/http/http_bench.py" "$agent_bin"
