#!/usr/bin/env bash
# Compares paths to a local service on loopback, interleaved in every round:
#   direct    the load tool straight to the local service (the limit)
#   ssh       OpenSSH reverse forwarding (own sshd with a temporary configuration, ssh -N -R,
#             aes128-gcm@openssh.com)
#   socat     two socat hops
#   ours      the test relay server and the tunnel client (tunnel-driver)
#   before    another commit's tunnel-driver (BASELINE_DRIVER, below)
#   baseline  a minimal single-threaded C client of the same protocol (one epoll loop, splice,
#             no log), built from BASELINE_CLIENT_SOURCE when that folder exists: how close the
#             tunnel path comes to what the machine allows
# and reports bulk throughput (iperf3, one and four streams, both directions) with the CPU
# seconds per GB of each path's processes, connection churn (sequential and 64 workers, with the
# client's CPU time per visitor) and 5,000 idle tunnelled connections. Prints a Markdown table of
# the medians over the rounds.
#
# Usage (as root, for sshd): bench/tunnel_bench.sh [build-dir]   (default: build-bench)
# Settings from the environment: PATHS (the paths to run, such as "ours baseline before"; default:
# all that are available; the ssh path takes longest, and only it needs root), TESTS (the tests
# to run, of "bulk churn idle"; default: all), ROUNDS (5: medians of three still swung by a tenth between runs
# on a noisy two-core machine), BULK_SECONDS (5), CHURN_SECONDS (3),
# IDLE_COUNT (5000), IDLE_SSH_COUNT (1000: OpenSSH opens a forwarded connection in tens of
# milliseconds, so 5,000 would take minutes), RESULTS (a folder for the raw results and the table; default: a new one
# under /tmp, kept), CONGESTION (a TCP congestion control, such as cubic, set as the system's
# default for the run and restored after it; default: leave the system's as it is).
# The congestion control weighs on every path: BBR without the fq queueing discipline paces each
# connection with timers, which on a virtual machine cost several times the CPU per byte of
# cubic's unpaced sending. The report names the one in use.
# BASELINE_DRIVER (a tunnel-driver built from another commit): adds a path "before", that driver
# with a relay server of its own, interleaved with the others in every round, and a table of
# ours / before, so a change is measured against the code before it under the same conditions.
# BASELINE_CLIENT_SOURCE (default: ../shared/bench-baseline beside the checkout): the folder of
# the baseline client, built with its Makefile into the run's scratch folder; when it is absent,
# the baseline path is left out with a message. Adds a table of ours / baseline.
# IDLE_COUNT above 5,000 raises the open-files limit to fit (past the hard limit needs root with
# CAP_SYS_RESOURCE; without it the idle test holds what the hard limit fits).
# Needs: scripts/install-deps.sh bench, and the targets tunnel-driver, test-relay-server and
# bench-load built in the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
rounds=${ROUNDS:-5}
bulk_seconds=${BULK_SECONDS:-5}
churn_seconds=${CHURN_SECONDS:-3}
idle_count=${IDLE_COUNT:-5000}
idle_ssh_count=${IDLE_SSH_COUNT:-1000}
congestion=${CONGESTION:-}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
baseline_driver=${BASELINE_DRIVER:-}
baseline_source=${BASELINE_CLIENT_SOURCE:-$root/../shared/bench-baseline}
available=(direct ssh socat ours)
if [ -n "$baseline_driver" ]; then
  [ -x "$baseline_driver" ] || { echo "BASELINE_DRIVER $baseline_driver is not a program" >&2; exit 2; }
  available+=(before)
fi
if [ -f "$baseline_source/Makefile" ]; then
  available+=(baseline)
else
  echo "no baseline client at $baseline_source: the baseline path is left out" >&2
fi
if [ -n "${PATHS:-}" ]; then
  read -r -a paths <<<"$PATHS"
  for path in "${paths[@]}"; do
    [[ " ${available[*]} " == *" $path "* ]] ||
      { echo "path $path is not available (available: ${available[*]})" >&2; exit 2; }
  done
else
  paths=("${available[@]}")
fi
has_path() { [[ " ${paths[*]} " == *" $1 "* ]]; }
tests=${TESTS:-bulk churn idle}
has_test() { [[ " $tests " == *" $1 "* ]]; }

for program in tunnel-driver test-relay-server bench-load; do
  [ -x "$build/$program" ] || { echo "missing $build/$program" >&2; exit 2; }
done
needed=(iperf3 jq ss)
if has_path ssh; then needed+=(ssh ssh-keygen /usr/sbin/sshd); fi
if has_path socat; then needed+=(socat); fi
if has_path baseline; then needed+=(make cc); fi
for program in "${needed[@]}"; do
  command -v "$program" >/dev/null || { echo "missing $program: scripts/install-deps.sh bench" >&2; exit 2; }
done
if has_path ssh; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root: sshd needs it (or leave ssh out of PATHS)" >&2; exit 2; }
fi

# Each idle connection holds two descriptors in the client and in the relay server, one in the
# load tool. Where the hard limit cannot be raised (a container without the capability), the run
# goes on under the hard limit, and the idle test holds what fits.
open_files=$((idle_count * 2 + 4096))
[ "$open_files" -ge 20000 ] || open_files=20000
if ! ulimit -n "$open_files" 2>/dev/null; then
  ulimit -n "$(ulimit -Hn)"
  fits=$((($(ulimit -n) - 4096) / 2))
  if [ "$idle_count" -gt "$fits" ]; then
    echo "the open-files limit $(ulimit -n) cannot be raised: the idle test holds $fits connections, not $idle_count" >&2
    idle_count=$fits
  fi
fi

work=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
results=${RESULTS:-/tmp/tunnel-bench-results.$(date -u +%Y%m%dT%H%M%S)}
mkdir -p "$results"
raw=$results/raw.tsv
: >"$raw"
started=()

. "$root/bench/process_tree.sh"

if has_path baseline; then
  make -s -C "$baseline_source" OUT="$work/baseline" >"$work/baseline-build.log" 2>&1 ||
    { cat "$work/baseline-build.log" >&2; echo "the baseline client does not build" >&2; exit 2; }
fi

congestion_sysctl=/proc/sys/net/ipv4/tcp_congestion_control
congestion_before=$(cat "$congestion_sysctl")

cleanup() {
  # The ssh client first, so the sshd session ends with it.
  stop_pids $(printf '%s\n' "${started[@]}" | tac) 2>/dev/null || true
  rm -rf "$work"
  if [ -n "$congestion" ]; then echo "$congestion_before" >"$congestion_sysctl"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -n "$congestion" ]; then
  grep -qw -- "$congestion" /proc/sys/net/ipv4/tcp_available_congestion_control ||
    { echo "congestion control $congestion is not available" >&2; exit 2; }
  echo "$congestion" >"$congestion_sysctl"
fi

# A free loopback port below the ephemeral range, so churn never takes it.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 12000))
    if [ -z "$(ss -Hltn "sport = :$port")" ]; then
      echo "$port"
      return
    fi
  done
  echo "no free port" >&2
  exit 1
}

wait_listening() {
  for _ in $(seq 100); do
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# Waits for a line matching pattern in file; prints it.
wait_line() {
  for _ in $(seq 100); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "no line /$2/ in $1" >&2
  exit 1
}

# CPU ticks used by a process and its children, reaped or alive.
tree_ticks() {
  local stat fields total=0 pid
  for pid in "$1" $(descendants "$1"); do
    stat=$(cat /proc/"$pid"/stat 2>/dev/null) || continue
    read -r -a fields <<<"${stat##*) }"
    # From the state field on: utime stime cutime cstime are the 12th to 15th.
    total=$((total + fields[11] + fields[12] + fields[13] + fields[14]))
  done
  echo "$total"
}

ticks_per_second=$(getconf CLK_TCK)

record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$raw"; }

# ---- Local services -------------------------------------------------------------------------

iperf_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >"$work/iperf-server.log" 2>&1 &
started+=($!)
"$build/bench-load" echo >"$work/echo.out" &
started+=($!)
wait_listening "$iperf_port"
echo_port=$(wait_line "$work/echo.out" '^port=' | cut -d= -f2)

# ---- The paths: each gets a public port per local service ------------------------------------

declare -A public  # public[path:service] = port
declare -A client_pids server_pids

public[direct:iperf]=$iperf_port
public[direct:echo]=$echo_port

start_ssh() {
  local dir=$work/ssh sshd_port
  mkdir -p "$dir" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  sshd_port=$(free_port)
  cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
StrictModes no
UseDNS no
AllowTcpForwarding yes
GatewayPorts no
Ciphers aes128-gcm@openssh.com
Compression no
LogLevel ERROR
EOF
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
  server_pids[ssh]=$!
  started+=($!)
  wait_listening "$sshd_port"
  public[ssh:iperf]=$(free_port)
  public[ssh:echo]=$(free_port)
  start_ssh_client iperf echo
}

# Starts the ssh client with a remote forward for each service named.
start_ssh_client() {
  local dir=$work/ssh service target forwards=()
  for service in "$@"; do
    target=$iperf_port
    [ "$service" = echo ] && target=$echo_port
    forwards+=(-R "127.0.0.1:${public[ssh:$service]}:127.0.0.1:$target")
  done
  ssh -F /dev/null -N -i "$dir/user_key" -p "$(sed -n 's/^Port //p' "$dir/sshd_config")" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    -o ExitOnForwardFailure=yes -o Ciphers=aes128-gcm@openssh.com -o Compression=no \
    -o LogLevel=ERROR "${forwards[@]}" root@127.0.0.1 2>>"$dir/ssh.log" &
  client_pids[ssh]=$!
  started+=($!)
  for service in "$@"; do wait_listening "${public[ssh:$service]}"; done
}

start_socat() {
  local service target middle pids=()
  for service in iperf echo; do
    target=$iperf_port
    [ "$service" = echo ] && target=$echo_port
    middle=$(free_port)
    socat "TCP-LISTEN:$middle,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$target" \
      2>>"$work/socat.log" &
    pids+=($!)
    started+=($!)
    wait_listening "$middle"
    public[socat:$service]=$(free_port)
    socat "TCP-LISTEN:${public[socat:$service]},bind=127.0.0.1,fork,reuseaddr" \
      "TCP:127.0.0.1:$middle" 2>>"$work/socat.log" &
    pids+=($!)
    started+=($!)
    wait_listening "${public[socat:$service]}"
  done
  # Both hops count as the path's processes.
  server_pids[socat]="${pids[*]}"
}

# One relay server and one client per local service; the idle test restarts the echo pair.
# Usage: start_tunnel path service driver (the baseline path ignores driver)
start_tunnel() {
  local path=$1 service=$2 driver_program=$3 target=$iperf_port ports dir=$work/$1-$2
  [ "$service" = echo ] && target=$echo_port
  mkdir -p "$dir"
  "$build/test-relay-server" --host 127.0.0.1 >"$dir/relay.out" 2>&1 &
  local relay=$!
  started+=($relay)
  ports=$(wait_line "$dir/relay.out" '^control=')
  local control=${ports#control=} tunnel=${ports#*tunnel=}
  control=${control%% *}
  tunnel=${tunnel%% *}
  local visitor_port=${ports#*public-tcp=}
  public[$path:$service]=${visitor_port%% *}
  if [ "$path" = baseline ]; then
    "$work/baseline/baseline-client" --server "127.0.0.1:$control" --tunnel-port "$tunnel" \
      --local "127.0.0.1:$target" --subdomain bench --proto tcp >"$dir/driver.log" 2>&1 &
  else
    "$driver_program" --server-addr "127.0.0.1:$control" --tunnel-addr "$tunnel" \
      --local-addr "127.0.0.1:$target" --subdomain bench --proto tcp 2>"$dir/driver.log" &
  fi
  local driver=$!
  started+=($driver)
  wait_line "$dir/driver.log" 'registered' >/dev/null
  server_pids[$path:$service]=$relay
  client_pids[$path:$service]=$driver
}

# The driver each tunnelled path runs.
declare -A driver_of=([ours]=$build/tunnel-driver [before]=$baseline_driver [baseline]=)
tunnel_paths=()
for path in ours before baseline; do
  if has_path "$path"; then tunnel_paths+=("$path"); fi
done

if has_path ssh; then start_ssh; fi
if has_path socat; then start_socat; fi
for service in iperf echo; do
  for path in "${tunnel_paths[@]}"; do start_tunnel "$path" "$service" "${driver_of[$path]}"; done
done

# ---- Bulk throughput ------------------------------------------------------------------------

sum_ticks() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(tree_ticks "$pid"))); done
  echo "$total"
}

# Prints "client server" process lists for a path's service (client empty where none).
path_processes() {
  case $1 in
    direct) echo "|" ;;
    ssh) echo "${client_pids[ssh]}|${server_pids[ssh]}" ;;
    socat) echo "|${server_pids[socat]}" ;;
    ours | before | baseline) echo "${client_pids[$1:$2]}|${server_pids[$1:$2]}" ;;
  esac
}

run_bulk() {
  local round=$1 path=$2 streams=$3 direction=$4 test="bulk-$3-$4" processes clients servers
  local flags=(-P "$streams")
  [ "$direction" = down ] && flags+=(-R)
  processes=$(path_processes "$path" iperf)
  clients=${processes%%|*}
  servers=${processes#*|}
  local client_before server_before client_after server_after json
  client_before=$(sum_ticks $clients)
  server_before=$(sum_ticks $servers)
  json=$work/iperf-$round-$path-$test.json
  timeout $((bulk_seconds + 30)) iperf3 -c 127.0.0.1 -p "${public[$path:iperf]}" \
    -t "$bulk_seconds" "${flags[@]}" -J >"$json" 2>&1 || true
  client_after=$(sum_ticks $clients)
  server_after=$(sum_ticks $servers)
  local bits bytes
  bits=$(jq -r '.end.sum_received.bits_per_second // empty' "$json" 2>/dev/null || true)
  bytes=$(jq -r '.end.sum_sent.bytes // empty' "$json" 2>/dev/null || true)
  if [ -z "$bits" ] || [ -z "$bytes" ] || [ "$bytes" = 0 ]; then
    echo "  $test $path: iperf3 failed: $(jq -r '.error // empty' "$json" 2>/dev/null | head -1)" >&2
    return 0
  fi
  record "$test" "$path" gbps "$(awk -v b="$bits" 'BEGIN { printf "%.2f", b / 1e9 }')"
  per_gb() {
    awk -v t="$1" -v hz="$ticks_per_second" -v b="$bytes" 'BEGIN { printf "%.2f", t / hz / (b / 1e9) }'
  }
  if [ -n "$clients" ]; then
    record "$test" "$path" cpu_client "$(per_gb $((client_after - client_before)))"
  fi
  if [ -n "$servers" ]; then
    record "$test" "$path" cpu_server "$(per_gb $((server_after - server_before)))"
  fi
  echo "  $test $path: $(awk -v b="$bits" 'BEGIN { printf "%.2f", b / 1e9 }') Gbit/s" >&2
}

# Round r starts with path r, so no path always runs first or right after another.
round_paths() {
  local index count=${#paths[@]}
  for ((index = 0; index < count; index++)); do echo "${paths[$(((index + $1) % count))]}"; done
}

for round in $(seq "$rounds"); do
  has_test bulk || break
  echo "bulk round $round" >&2
  for test in "1 up" "1 down" "4 up" "4 down"; do
    for path in $(round_paths "$round"); do
      run_bulk "$round" "$path" $test
    done
  done
done

# ---- Connection churn -----------------------------------------------------------------------

churn_warmup=0.5

run_churn() {
  local round=$1 path=$2 workers=$3 test="churn-$3" line field clients client_before client_after
  clients=$(path_processes "$path" echo)
  clients=${clients%%|*}
  client_before=$(sum_ticks $clients)
  line=$(timeout $((churn_seconds + 60)) "$build/bench-load" churn \
    --target "127.0.0.1:${public[$path:echo]}" --workers "$workers" \
    --seconds "$churn_seconds" --warmup "$churn_warmup" --bytes 100) || true
  client_after=$(sum_ticks $clients)
  echo "  $test $path: $line" >&2
  for field in per_second p50_us p99_us errors; do
    value=$(tr ' ' '\n' <<<"$line" | sed -n "s/^$field=//p")
    if [ -n "$value" ]; then record "$test" "$path" "$field" "$value"; fi
  done
  # The client's CPU time per visitor, warm-up included (at the measured rate).
  value=$(tr ' ' '\n' <<<"$line" | sed -n "s/^per_second=//p")
  if [ -n "$clients" ] && [ -n "$value" ]; then
    record "$test" "$path" cpu_client_us "$(awk -v t=$((client_after - client_before)) \
      -v hz="$ticks_per_second" -v rate="$value" -v s="$churn_seconds" -v w="$churn_warmup" \
      'BEGIN { if (rate > 0) printf "%.0f", t / hz * 1e6 / (rate * (s + w)) }')"
  fi
}

for round in $(seq "$rounds"); do
  has_test churn || break
  echo "churn round $round" >&2
  for workers in 1 64; do
    for path in $(round_paths "$round"); do
      run_churn "$round" "$path" "$workers"
    done
  done
done

# ---- Idle connections -----------------------------------------------------------------------

# Fresh client processes, so the memory they already hold from earlier tests does not hide the
# cost of the new connections.
run_idle() {
  local path=$1 watch=$2 count=$3 line field
  line=$(timeout 300 "$build/bench-load" idle --target "127.0.0.1:${public[$path:echo]}" \
    --count "$count" --watch "$watch" --limit 240) || true
  echo "  idle $path: $line" >&2
  for field in opened echoed rss_per_connection_bytes rss_before_kib rss_after_kib \
    threads_before threads_max threads_after open_seconds; do
    value=$(tr ' ' '\n' <<<"$line" | sed -n "s/^$field=//p")
    if [ -n "$value" ]; then record idle "$path" "$field" "$value"; fi
  done
}

has_test idle && echo "idle connections" >&2
idle_tunnel() {  # path driver
  stop_pids "${client_pids[$1:echo]}" "${server_pids[$1:echo]}"
  start_tunnel "$1" echo "$2"
  sleep 1  # let the fresh client settle before its memory is read
  run_idle "$1" "${client_pids[$1:echo]}" "$idle_count"
}
if has_test idle; then
  for path in "${tunnel_paths[@]}"; do idle_tunnel "$path" "${driver_of[$path]}"; done
fi
if has_test idle && has_path ssh; then
  stop_pids "${client_pids[ssh]}"
  # A new public port: sshd may still hold the old one while the old session winds down.
  public[ssh:echo]=$(free_port)
  start_ssh_client echo
  sleep 1
  run_idle ssh "${client_pids[ssh]}" "$idle_ssh_count"
fi

# ---- Report ---------------------------------------------------------------------------------

# Median of the values recorded for test, path and metric; empty when none.
median() {
  awk -F'\t' -v t="$1" -v p="$2" -v m="$3" '$1 == t && $2 == p && $3 == m { print $4 }' "$raw" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%s", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
spread() {
  awk -F'\t' -v t="$1" -v p="$2" -v m="$3" '$1 == t && $2 == p && $3 == m { print $4 }' "$raw" |
    sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR > 1) printf "%s–%s", lo, hi }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
meets() { awk -v r="$1" -v limit="$2" -v dir="$3" 'BEGIN { if (r == "n/a") print "n/a"; else if ((dir == ">=" && r >= limit) || (dir == "<=" && r <= limit)) print "yes"; else print "NO" }'; }

# Column titles of the paths.
declare -A title=([direct]=direct [ssh]=OpenSSH [socat]="socat x2" [ours]=ours [before]=before
  [baseline]="baseline (C)")
# A path's CPU per GB: "client | server" where it has both.
cpu_cell() {  # test path
  case $2 in
    direct) echo "-" ;;
    socat) median "$1" socat cpu_server ;;
    *) echo "$(median "$1" "$2" cpu_client) \| $(median "$1" "$2" cpu_server)" ;;
  esac
}
# The idle figures of a path; "-" for those without an idle test.
idle_cell() {  # path format-of-three-metrics...
  case $1 in
    direct | socat) echo "-" ;;
    *)
      local path=$1 cell="" metric
      shift
      for metric in "$@"; do cell+="${cell:+ / }$(median idle "$path" "$metric")"; done
      echo "$cell"
      ;;
  esac
}

{
  echo "## Tunnel path benchmark ($(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds, medians; range in brackets)"
  echo
  echo "Loopback, $(nproc) cores, TCP congestion control $(cat "$congestion_sysctl"), load average $load_before at the start and $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo "Paths: ${paths[*]}."
  echo "Bulk: iperf3 ${bulk_seconds} s; up = visitor to local service, down = -R."
  echo "CPU: seconds per GB moved, utime+stime of each path's processes (ssh: client | sshd; tunnels: client | relay server; socat: both hops)."
  echo
  header="| Test |"
  rule="|---|"
  for path in "${paths[@]}"; do
    header+=" ${title[$path]} |"
    rule+="---|"
  done
  echo "$header"
  echo "$rule"
  for test in bulk-1-up bulk-1-down bulk-4-up bulk-4-down; do
    row="| $test Gbit/s"
    for path in "${paths[@]}"; do row+=" | $(median $test $path gbps) ($(spread $test $path gbps))"; done
    echo "$row |"
    row="| $test CPU s/GB"
    for path in "${paths[@]}"; do row+=" | $(cpu_cell $test $path)"; done
    echo "$row |"
  done
  for test in churn-1 churn-64; do
    row="| $test conn/s"
    for path in "${paths[@]}"; do row+=" | $(median $test $path per_second) ($(spread $test $path per_second))"; done
    echo "$row |"
    row="| $test p50 / p99 µs"
    for path in "${paths[@]}"; do row+=" | $(median $test $path p50_us) / $(median $test $path p99_us)"; done
    echo "$row |"
    row="| $test client CPU µs per visitor"
    for path in "${paths[@]}"; do row+=" | $(median $test $path cpu_client_us)"; done
    echo "$row |"
    row="| $test errors"
    for path in "${paths[@]}"; do row+=" | $(median $test $path errors)"; done
    echo "$row |"
  done
  row="| idle: opened / still echo"
  for path in "${paths[@]}"; do row+=" | $(idle_cell "$path" opened echoed)"; done
  echo "$row |"
  row="| idle: client RSS per connection (bytes)"
  for path in "${paths[@]}"; do row+=" | $(idle_cell "$path" rss_per_connection_bytes)"; done
  echo "$row |"
  row="| idle: client threads before / max / after"
  for path in "${paths[@]}"; do row+=" | $(idle_cell "$path" threads_before threads_max threads_after)"; done
  echo "$row |"
  if has_path ours; then
    echo
    echo "| Target | Ratio | Needed | Met |"
    echo "|---|---|---|---|"
    target() {  # name value limit direction
      echo "| $1 | $2 | $4 $3 | $(meets "$2" "$3" "$4") |"
    }
    for direction in up down; do
      t=bulk-1-$direction
      target "$t: ours / direct" "$(ratio "$(median $t ours gbps)" "$(median $t direct gbps)")" 0.5 ">="
      target "$t: ours / OpenSSH" "$(ratio "$(median $t ours gbps)" "$(median $t ssh gbps)")" 2 ">="
      t=bulk-4-$direction
      target "$t: ours / direct" "$(ratio "$(median $t ours gbps)" "$(median $t direct gbps)")" 0.45 ">="
      target "$t: ours / OpenSSH" "$(ratio "$(median $t ours gbps)" "$(median $t ssh gbps)")" 1.7 ">="
    done
    for t in bulk-1-up bulk-1-down bulk-4-up bulk-4-down; do
      target "$t: client CPU/GB, ours / ssh" "$(ratio "$(median $t ours cpu_client)" "$(median $t ssh cpu_client)")" 0.5 "<="
    done
    target "churn-1: ours / direct" "$(ratio "$(median churn-1 ours per_second)" "$(median churn-1 direct per_second)")" 0.2 ">="
    target "churn-64: ours / OpenSSH" "$(ratio "$(median churn-64 ours per_second)" "$(median churn-64 ssh per_second)")" 3 ">="
    target "idle: ours RSS per connection (KiB)" "$(awk -v b="$(median idle ours rss_per_connection_bytes)" 'BEGIN { if (b == "") print "n/a"; else printf "%.1f", b / 1024 }')" 16 "<="
    target "idle: threads max - before" "$(awk -v a="$(median idle ours threads_max)" -v b="$(median idle ours threads_before)" 'BEGIN { if (a == "" || b == "") print "n/a"; else print a - b }')" 0 "<="
  fi
  # A table of ours against another tunnel client, from the same rounds.
  compare_table() {  # other heading
    local other=$1
    has_path ours && has_path "$other" || return 0
    echo
    echo "$2"
    echo
    echo "| Figure | ours | $other | ours / $other |"
    echo "|---|---|---|---|"
    compare() {  # label test metric
      local ours theirs
      ours=$(median "$2" ours "$3")
      theirs=$(median "$2" "$other" "$3")
      echo "| $1 | $ours ($(spread "$2" ours "$3")) | $theirs ($(spread "$2" "$other" "$3")) | $(ratio "$ours" "$theirs") |"
    }
    for t in bulk-1-up bulk-1-down bulk-4-up bulk-4-down; do
      compare "$t Gbit/s" "$t" gbps
      compare "$t client CPU s/GB" "$t" cpu_client
    done
    for t in churn-1 churn-64; do
      compare "$t conn/s" "$t" per_second
      compare "$t p99 µs" "$t" p99_us
      compare "$t client CPU µs per visitor" "$t" cpu_client_us
    done
    compare "idle: client RSS per connection (bytes)" idle rss_per_connection_bytes
    compare "idle: client threads max" idle threads_max
  }
  compare_table baseline "Against the baseline client ($baseline_source), same rounds, interleaved (throughput and churn: ours / baseline at least 1; CPU and memory: at most 1):"
  compare_table before "Against the driver before the change ($baseline_driver), same rounds, interleaved:"
} | tee "$results/table.md"
echo "raw results: $raw" >&2
