#!/bin/sh
# Runs a command in a private D-Bus session bus with an unlocked gnome-keyring, and stops the
# keyring afterwards. The keyring keeps its files under $XDG_DATA_HOME/keyrings of the caller's
# environment, so callers point HOME and the XDG variables at a throw-away directory.
set -eu
if [ "${QF_IN_KEYRING_SESSION:-}" != 1 ]; then
  export QF_IN_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
# The blank line on stdin unlocks (and on first use creates) the login keyring with an empty
# password; without it the keyring stays locked and every store fails.
gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 <<EOF &

EOF
keyring=$!
trap 'kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true' EXIT INT TERM
# Wait until the keyring owns its name: a call before that would make the bus start another,
# locked keyring by activation.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    echo "gnome-keyring did not start" >&2
    exit 1
  fi
  sleep 0.05
done
"$@"
