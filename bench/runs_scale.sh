#!/usr/bin/env bash
# Threads and resident memory of `dovetun-tunnels run` with N configurations flagged for
# auto-connect, every one registered with the test relay server on loopback. Each program given
# is measured at each N in turn, in the same run, so that two builds compare under one load.
#
# Usage: bench/runs_scale.sh [build-dir] [other-dovetun-tunnels...]   (default: build)
# Settings from the environment: COUNTS (the numbers of configurations; default "1 100 1000"),
# SETTLE (seconds to wait after the last registration before sampling; default 3).
# Prints a Markdown table: program, N, threads, VmRSS, and RSS per run beyond the one-run figure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
programs=("$build/dovetun-tunnels" "$@")
counts=${COUNTS:-"1 100 1000"}
settle=${SETTLE:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/runs-scale.XXXXXX")
relay_pid=
run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null || true
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 1,000 control connections and their accepted sockets, beside the program's own.
ulimit -n "$(ulimit -Hn)"
"$build/test-relay-server" > "$work/relay.out" &
relay_pid=$!
for _ in $(seq 100); do grep -q control= "$work/relay.out" 2>/dev/null && break; sleep 0.05; done
control=$(sed -n 's/.*control=\([0-9]*\).*/\1/p' "$work/relay.out")
tunnel=$(sed -n 's/.*tunnel=\([0-9]*\).*/\1/p' "$work/relay.out")

# A configuration file of n flagged records, written in the file's own form.
make_home() {
  local home=$1 n=$2
  mkdir -p "$home/.config/dovetun-client" "$home/runtime"
  chmod 700 "$home/runtime"
  python3 - "$home/.config/dovetun-client/config.json" "$n" "$control" "$tunnel" <<'EOF'
import json, sys
path, n, control, tunnel = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
records = [{"id": "%016x" % (index + 1), "name": "run%d" % index,
            "server_addr": "127.0.0.1:" + control, "tunnel_addr": tunnel,
            "local_addr": "127.0.0.1:1", "subdomain": "run%d" % index, "proto": "tcp",
            "proxy_port": "", "auth": "", "auto_start": True, "status": "stopped"}
           for index in range(n)]
with open(path, "w") as out:
    json.dump(records, out, indent=2)
EOF
}

echo "| program | configurations | threads | VmRSS (KiB) | KiB per run beyond one |"
echo "|---|---|---|---|---|"
for program in "${programs[@]}"; do
  one_rss=
  for n in $counts; do
    home="$work/home-$n"
    rm -rf "$home"
    make_home "$home" "$n"
    HOME=$home XDG_CONFIG_HOME= XDG_RUNTIME_DIR=$home/runtime DBUS_SESSION_BUS_ADDRESS= \
      "$program" run 2> "$work/run.err" &
    run_pid=$!
    for _ in $(seq 1200); do
      [ "$(grep -c 'registered as' "$work/run.err" || true)" -ge "$n" ] && break
      sleep 0.05
    done
    registered=$(grep -c 'registered as' "$work/run.err" || true)
    sleep "$settle"
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$run_pid/status")
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$run_pid/status")
    [ -z "$one_rss" ] && one_rss=$rss
    per=-
    [ "$n" -gt 1 ] && per=$(awk -v r="$rss" -v o="$one_rss" -v n="$n" \
      'BEGIN { printf "%.1f", (r - o) / (n - 1) }')
    note=
    [ "$registered" -lt "$n" ] && note=" (only $registered registered)"
    echo "| $program | $n$note | $threads | $rss | $per |"
    kill "$run_pid"
    wait "$run_pid" 2>/dev/null || true
    run_pid=
  done
done
