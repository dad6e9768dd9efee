#!/bin/sh
# dovetun-tunnels run, in a network namespace with only loopback (in_own_network.sh), where the
# desktop's network monitor sees no network: a run flagged to reconnect whose server went away
# waits ever longer between tries, and tries again at once when a default route appears.
# Usage: network_comes.sh BUILD_DIR. Exits 77, skipped, where no ifb interface can be made.
set -eu
build=$1
work=$(mktemp -d)
relay="" run=""
cleanup() {
  [ -z "$run" ] || kill "$run" 2>/dev/null || true
  [ -z "$relay" ] || kill "$relay" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR=
export DBUS_SESSION_BUS_ADDRESS= GIO_USE_NETWORK_MONITOR=netlink

fail() {
  echo "network_comes: $*"
  echo "--- the run's log:"
  cat "$work/run.err" 2>/dev/null || true
  exit 1
}
# wait_for SECONDS COMMAND...: polls the command every 0.1 s until it succeeds.
wait_for() {
  tries=$(($1 * 10))
  shift
  while ! "$@" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
registered_again() { [ "$(grep -c "registered as roam" "$work/run.err")" -ge 2 ]; }

"$build/test-relay-server" >"$work/relay.out" 2>&1 &
relay=$!
wait_for 10 grep -q "control=" "$work/relay.out" || fail "the relay server did not start"
control=$(sed -n 's/.*control=\([0-9]*\).*/\1/p' "$work/relay.out")
tunnel=$(sed -n 's/.*tunnel=\([0-9]*\).*/\1/p' "$work/relay.out")

tunnels="$build/dovetun-tunnels"
"$tunnels" add --name roam --server-addr "127.0.0.1:$control" --tunnel-addr "$tunnel" \
  --local-addr 127.0.0.1:1 --subdomain roam --proto tcp >/dev/null
"$tunnels" edit roam --reconnect on >/dev/null
"$tunnels" run roam 2>"$work/run.err" &
run=$!
wait_for 20 grep -q "registered as roam" "$work/run.err" || fail "no registration"

# Tries after 1, 2, 4 and 8 s (each cut by up to a quarter): the next pause is 12 s or more.
kill "$relay"
wait "$relay" || true
relay=""
wait_for 60 grep -Eq "reconnecting in [0-9]{5,} ms" "$work/run.err" || fail "no long pause"
"$build/test-relay-server" --control-port "$control" --tunnel-port "$tunnel" \
  >"$work/relay.out" 2>&1 &
relay=$!

# An interface that drops everything, with a default route through it, reads as a network.
ip link add i0 type ifb 2>/dev/null || { echo "no ifb interfaces here"; exit 77; }
ip link set i0 up
ip addr add 10.254.0.1/24 dev i0
ip route add default dev i0
# Well within the pause of 12 s or more that it was waiting out.
wait_for 8 registered_again || fail "no registration soon after the network came"

kill -TERM "$run"
status=0
wait "$run" || status=$?
run=""
[ "$status" -eq 0 ] || fail "run ended with status $status"
echo "registered again as the network came"
