#!/usr/bin/env bash
# Start-to-shown time and resident memory of the desktop form against the terminal form, on a
# private Xvfb display with trayer as the tray host. Usage: bench/desktop/run.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-10}
ninja -C "$build" quillforge-local-agent > /dev/null
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4> "${TMPDIR:-/tmp}/qf-bench-display.$$" 2> /dev/null &
xvfb=$!
trap 'kill $tray $xvfb 2> /dev/null || true; rm -f "${TMPDIR:-/tmp}/qf-bench-display.$$"' EXIT
tray=
for _ in $(seq 100); do [ -s "${TMPDIR:-/tmp}/qf-bench-display.$$" ] && break; sleep 0.05; done
display=":$(head -1 "${TMPDIR:-/tmp}/qf-bench-display.$$")"
DISPLAY=$display trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 &
tray=$!
sleep 0.5
/usr/bin/python3 bench/desktop/measure.py "$PWD/$build/quillforge-local-agent" "$display" "$runs"
