#!/usr/bin/env bash
# Runs dovetun-tunnels run --metrics in the place of tunnel-driver, for tunnel_bench.sh's
# OURS_DRIVER or BASELINE_DRIVER: takes the driver's options (--server-addr, --tunnel-addr,
# --local-addr, --subdomain, --proto), adds one configuration in a configuration folder of its
# own and runs it, serving the metrics on a free loopback port. With SCRAPE_MS (a period in
# milliseconds; default: none), a scraper apart from the run's process tree GETs /metrics at that
# period until the run ends, so the run's CPU time does not count the scraper's.
# Usage: TUNNELS=build/dovetun-tunnels [SCRAPE_MS=100] bench/tunnels_as_driver.sh DRIVER-OPTIONS
set -euo pipefail
tunnels=${TUNNELS:?the dovetun-tunnels program}
home=$(mktemp -d /tmp/tunnels-driver-XXXXXX)
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
  XDG_RUNTIME_DIR=$home/runtime XDG_STATE_HOME=$home/state DBUS_SESSION_BUS_ADDRESS=
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$tunnels" add --name bench "$@" >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
scrape=:
if [ -n "${SCRAPE_MS:-}" ]; then
  scrape="curl -s -o /dev/null --max-time 1 http://127.0.0.1:$port/metrics || true"
fi
period=$(awk -v ms="${SCRAPE_MS:-1000}" 'BEGIN { printf "%.3f", ms / 1000 }')
# setsid: the loop (the scraper, or only the wait to remove the folder) is no child of the run.
setsid bash -c "while kill -0 $$ 2>/dev/null; do $scrape; sleep $period; done
  rm -rf '$home'" </dev/null >/dev/null 2>&1 &
exec "$tunnels" run --metrics "127.0.0.1:$port" bench
