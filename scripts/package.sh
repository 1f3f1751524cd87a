#!/usr/bin/env bash
# Builds the Debian package from the build directory given (default build), checks it with lintian
# (no error allowed), unpacks it into a scratch root with dpkg -x and runs --help from there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ninja -C "$build" quillforge-local-agent quillforge-local-agent-desktop package_changelog
rm -f "$build"/quillforge-local-agent_*.deb
(cd "$build" && cpack -G DEB > /dev/null)
deb=$(ls "$build"/quillforge-local-agent_*.deb)
lintian --fail-on error --suppress-tags no-manual-page "$deb"
root=$(mktemp -d /tmp/qf-package-XXXXXX)
# Only ever the directory made above.
trap 'case "$root" in /tmp/qf-package-??????) rm -rf -- "$root" ;; esac' EXIT
dpkg -x "$deb" "$root"
env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/quillforge-local-agent" --help > "$root/help.txt"
grep -q "Quillforge local capability agent" "$root/help.txt"
test -f "$root/usr/lib/quillforge-local-agent/quillforge-local-agent-desktop.so"
echo "$deb: lintian clean, unpacks and runs"
