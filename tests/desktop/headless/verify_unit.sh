#!/bin/sh
# Installs dovetun-tunnels and its systemd user unit into a temporary prefix, as
# cmake --install does, and checks the unit with systemd-analyze verify (which also checks that
# ExecStart names an executable). Usage: verify_unit.sh BUILD_DIR. Exits 77 (skipped) where
# systemd-analyze is missing.
set -eu
build=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found: skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tunnels-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" --component tunnels >/dev/null
unit=$prefix/share/systemd/user/dovetun-tunnels.service
test -x "$prefix/bin/dovetun-tunnels"
for line in "ExecStart=$prefix/bin/dovetun-tunnels run" "Restart=on-failure" \
  "WantedBy=default.target"; do
  grep -qxF "$line" "$unit" || { echo "missing from the unit: $line"; cat "$unit"; exit 1; }
done
# A user manager has no network-online.target of its own to wait for: an ordering on it would
# promise what it does not do.
if grep -q '^[^#]*network-online' "$unit"; then
  echo "the user unit orders itself on network-online.target, which does nothing there"
  cat "$unit"
  exit 1
fi

# The user manager's checks need a runtime folder; warnings count as failures.
mkdir -m 0700 "$work/runtime"
output=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify "$unit" 2>&1) || {
  echo "$output"
  exit 1
}
if [ -n "$output" ]; then
  echo "$output"
  exit 1
fi
echo "verified $unit"
