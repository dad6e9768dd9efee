#!/bin/sh
# Runs a command on a private session bus with an unlocked, empty keyring of its own, in a
# throw-away home folder. The keyring daemon ends with the bus.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" DOVETUN_TEST_KEYRING=1
unset XDG_RUNTIME_DIR
# The daemon takes its name on the bus after it returns; a call made before that would start a
# second daemon, without the password.
exec_test='printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  gdbus wait --session --timeout 20 org.freedesktop.secrets && "$@"'
timeout 120 dbus-run-session -- sh -c "$exec_test" sh "$@"
