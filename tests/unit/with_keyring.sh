#!/bin/sh
# Runs a unit test binary with a private keyring in a throw-away HOME (the user's own keyring is
# never touched).
set -eu
home=$(mktemp -d /tmp/qf-keyring-XXXXXX)
# Only ever a directory this script made.
trap 'case "$home" in /tmp/qf-keyring-??????) rm -rf -- "$home" ;; esac' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_RUNTIME_DIR="$home/run" QF_TEST_KEYRING=1
mkdir -m 700 "$XDG_RUNTIME_DIR"
"$(dirname "$0")/../tools/keyring_session.sh" "$@"
