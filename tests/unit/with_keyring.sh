#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring whose files live in
# a throw-away HOME, so the user's real keyring is never touched.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/qf-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_RUNTIME_DIR="$home/run" QF_TEST_KEYRING=1
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The newline on stdin unlocks (and creates) the login keyring with an empty password; without it
# the keyring stays locked and every store fails.
dbus-run-session -- sh -c 'echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
