#!/bin/sh
# Runs a test program in a D-Bus session of its own with a fresh, unlocked gnome-keyring, so
# the real Secret Service is exercised without touching the user's keyring. Without
# dbus-run-session or gnome-keyring-daemon the program runs as it is and its tests skip.
set -u
prog="$1"
shift
if ! command -v dbus-run-session >/dev/null 2>&1 ||
  ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$prog" "$@"
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/kelt-keyring-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/.local/share" \
  dbus-run-session -- sh -c '
    printf %s kelt-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
      exit 1
    KELT_TEST_KEYRING=1 exec "$0" "$@"' "$prog" "$@"
