#!/bin/sh
# Runs a command on a private session bus with no keyring on it, in a throw-away home folder. The
# tests that it runs put a keyring that never answers there themselves.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" DOVETUN_TEST_SILENT_KEYRING=1
unset XDG_RUNTIME_DIR
timeout 120 dbus-run-session -- "$@"
