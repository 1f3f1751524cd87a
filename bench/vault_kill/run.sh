#!/bin/sh
# Crash safety of the vault: SIGKILL at a random moment of a stream of document and secret
# writes, a thousand times over one vault. After every kill each document must be at its last
# acknowledged revision or a later one and every record file must open. Prints the kills,
# revisions acknowledged, record files opened, failures and the time taken.
# Usage: bench/vault_kill/run.sh [build-dir] [kills]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[ -x "$build/quillforge-local-agent" ] || { echo "build the agent first: $build/quillforge-local-agent" >&2; exit 1; }
QF_AGENT_BIN="$build/quillforge-local-agent" exec /usr/bin/python3 "$root/bench/vault_kill/vault_kill.py" "${2:-1000}"
