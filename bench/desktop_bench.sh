#!/usr/bin/env bash
# Measures the desktop program at scale against another commit's build, interleaved in every
# round, on loopback with the test relay server and a private Xvfb display:
#   runner   dovetun-tunnels run with N configurations, all flagged and registered: threads, RSS,
#            CPU over the idle time, wake-ups per second (context switches of all its threads)
#            and rewrites of its runs file
#   window   the window with N configurations, all stopped: time to the window mapped, threads,
#            CPU of the UI and the web process over the idle time and per 3-s refresh, their PSS
#   running  the window with one running tunnel and no visitors: PSS by process (UI, web,
#            network, the sandbox's helpers), CPU, wake-ups of the UI process, runs-file rewrites
# and prints Markdown tables of the medians over the rounds, with ours / before.
# The window hidden in the tray is not measured: closing to the tray needs a tray host
# (a StatusNotifierWatcher) on the session bus, which this run's session does not have.
#
# Usage: bench/desktop_bench.sh [build-dir]   (default: build-bench)
# Settings from the environment: BASELINE_BUILD (a build folder of another commit holding
# dovetun-client and dovetun-tunnels: adds the path "before"), COUNTS ("1 100 1000"), TESTS (of
# "runner window running"; default: all), ROUNDS (1), IDLE_SECONDS (60), SETTLE_SECONDS (15: from
# the window mapped or the last registration to the start of the idle time), RESULTS (a folder
# for the raw results and the table; default: a new one under /tmp, kept). Each path of each
# round runs alone: its figures are not disturbed by the others'.
# Needs: Xvfb and xdotool (scripts/install-deps.sh bench), and the targets dovetun-client,
# dovetun-tunnels and test-relay-server built in the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
counts=${COUNTS:-1 100 1000}
tests=${TESTS:-runner window running}
rounds=${ROUNDS:-1}
idle_seconds=${IDLE_SECONDS:-60}
settle_seconds=${SETTLE_SECONDS:-15}
has_test() { [[ " $tests " == *" $1 "* ]]; }

declare -A bin_of=([ours]=$build)
paths=(ours)
if [ -n "${BASELINE_BUILD:-}" ]; then
  bin_of[before]=$(cd "$BASELINE_BUILD" && pwd)
  paths+=(before)
fi
for path in "${paths[@]}"; do
  for program in dovetun-client dovetun-tunnels; do
    [ -x "${bin_of[$path]}/$program" ] || { echo "missing ${bin_of[$path]}/$program" >&2; exit 2; }
  done
done
[ -x "$build/test-relay-server" ] || { echo "missing $build/test-relay-server" >&2; exit 2; }
for program in Xvfb xdotool; do
  command -v "$program" >/dev/null || { echo "missing $program: scripts/install-deps.sh bench" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/desktop-bench.XXXXXX)
results=${RESULTS:-/tmp/desktop-bench-results.$(date -u +%Y%m%dT%H%M%S)}
mkdir -p "$results"
raw=$results/raw.tsv
: >"$raw"
tick=$(getconf CLK_TCK)
started=()

. "$root/bench/process_tree.sh"

# The session helpers the first window starts (the accessibility bus) outlive it, as a desktop
# session's would, and serve every later window; they go at the end.
session_helpers() {
  local pid
  for pid in /proc/[0-9]*; do
    { tr '\0' '\n' <"$pid/environ" | grep -qx "XDG_RUNTIME_DIR=$work/run"; } 2>/dev/null &&
      echo "${pid#/proc/}"
  done
}

cleanup() {
  stop_pids "${started[@]}"
  stop_pids $(session_helpers)
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display of the run's own.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
started+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -1 "$work/display")

"$build/test-relay-server" --host 127.0.0.1 >"$work/relay.out" 2>&1 &
started+=($!)
for _ in $(seq 100); do grep -q '^control=' "$work/relay.out" && break; sleep 0.1; done
relay_ports=$(grep -m1 '^control=' "$work/relay.out") || { echo "the relay server did not start" >&2; exit 1; }
control=${relay_ports#control=}
control=${control%% *}
tunnel=${relay_ports#*tunnel=}
tunnel=${tunnel%% *}

# A home with n configurations (auto-connect auto: true or false) against the relay server.
make_home() {
  local home=$1 n=$2 auto=$3 i
  rm -rf "$home"
  mkdir -p "$home/config/dovetun-client"
  {
    echo '['
    for ((i = 0; i < n; i++)); do
      [ "$i" -eq 0 ] || echo ','
      printf '{"id":"%016x","name":"bench %d","server_addr":"127.0.0.1:%s","tunnel_addr":"%s",' \
        $((0x100000 + i)) "$i" "$control" "$tunnel"
      printf '"local_addr":"127.0.0.1:9","subdomain":"bench%d","proto":"tcp","proxy_port":"",' "$i"
      printf '"auth":"","auto_start":%s,"status":"stopped"}' "$auto"
    done
    echo ']'
  } >"$home/config/dovetun-client/config.json"
}

# One runtime folder for all (runs files are named by process id): the session helpers'
# sockets stay where the first window put them.
mkdir -m 700 "$work/run"

# Runs a program with the home's folders and nothing else of this environment's; started in
# the background, the program keeps the background job's pid.
in_home() {
  local home=$1
  shift
  exec env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$work/run" DISPLAY="$DISPLAY" "$@"
}

ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
# Context switches of each of pid's threads, as lines "tid count".
switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '/^(voluntary|nonvoluntary)_ctxt_switches/ {sum += $2}
      END {print tid, sum + 0}' "$task/status" 2>/dev/null || true
  done
}
# The switches since the before lines (of switches): a thread that ended meanwhile counts none.
switches_since() {
  awk 'NR == FNR {before[$1] = $2; next} {sum += $2 - ($1 in before ? before[$1] : 0)}
    END {print sum + 0}' <(echo "$2") <(switches "$1")
}
threads() { ls /proc/"$1"/task | wc -l; }
rss_kib() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }
pss_kib() { awk '/^Pss:/ {print $2}' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }
# Private memory: what the process alone holds, whoever else maps the same libraries.
private_kib() {
  awk '/^Private_(Clean|Dirty):/ {sum += $2} END {print sum + 0}' /proc/"$1"/smaps_rollup 2>/dev/null ||
    echo 0
}
seconds_of() { awk -v t="$1" -v hz="$tick" 'BEGIN {printf "%.3f", t / hz}'; }
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$raw"; }

# The process among pid's descendants with that command name.
descendant_named() {
  local pid
  for pid in $(descendants "$1"); do
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = "$2" ] && { echo "$pid"; return; }
  done
}

# Counts in the background how often a file is replaced (a new inode) until the flag file goes.
count_rewrites() {
  local file=$1 flag=$2 out=$3 last='' now count=0
  while [ -e "$flag" ]; do
    now=$(stat -c %i "$file" 2>/dev/null || true)
    if [ -n "$now" ] && [ -n "$last" ] && [ "$now" != "$last" ]; then count=$((count + 1)); fi
    [ -z "$now" ] || last=$now
    sleep 0.25
  done
  echo "$count" >"$out"
}

# Measures pids over the idle time: CPU seconds and wake-ups per second of each, and the
# rewrites of runs_file; records them as figure names prefix-cpu, prefix-wakeups.
idle_figures() {
  local test=$1 path=$2 n=$3 runs_file=$4
  shift 4
  local names=() pids=() before_ticks=() before_switches=() i
  while [ $# -gt 0 ]; do
    names+=("$1")
    pids+=("$2")
    shift 2
  done
  for i in "${!pids[@]}"; do
    before_ticks[i]=$(ticks "${pids[i]}")
    before_switches[i]=$(switches "${pids[i]}")
  done
  touch "$work/counting"
  count_rewrites "$runs_file" "$work/counting" "$work/rewrites" &
  local counter=$!
  sleep "$idle_seconds"
  rm -f "$work/counting"
  local used all=0
  for i in "${!pids[@]}"; do
    used=$(($(ticks "${pids[i]}") - before_ticks[i]))
    all=$((all + used))
    record "$test" "$path" "$n" "${names[i]} CPU s" "$(seconds_of "$used")"
    record "$test" "$path" "$n" "${names[i]} wake-ups /s" \
      "$(awk -v d="$(switches_since "${pids[i]}" "${before_switches[i]}")" -v s="$idle_seconds" \
        'BEGIN {printf "%.1f", d / s}')"
  done
  if [ "$test" = window ]; then
    record "$test" "$path" "$n" "CPU per refresh ms" \
      "$(awk -v t="$all" -v hz="$tick" -v s="$idle_seconds" 'BEGIN {printf "%.1f", t / hz * 1000 / (s / 3)}')"
  fi
  wait "$counter"
  record "$test" "$path" "$n" "runs-file rewrites" "$(cat "$work/rewrites")"
}

wait_registered() {  # log count: waits until count runs have registered
  for _ in $(seq 1200); do
    [ "$(grep -c 'registered as' "$1" 2>/dev/null)" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "only $(grep -c 'registered as' "$1") of $2 runs registered ($1)" >&2
  return 1
}

run_runner() {
  local path=$1 n=$2 home=$work/home-$1 pid
  make_home "$home" "$n" true
  in_home "$home" "${bin_of[$path]}/dovetun-tunnels" run 2>"$home/run.log" &
  pid=$!
  started+=($pid)
  wait_registered "$home/run.log" "$n"
  sleep "$settle_seconds"
  record runner "$path" "$n" threads "$(threads "$pid")"
  record runner "$path" "$n" "RSS MiB" "$(awk -v k="$(rss_kib "$pid")" 'BEGIN {printf "%.1f", k / 1024}')"
  idle_figures runner "$path" "$n" "$work/run/dovetun-client/run-$pid.json" runner "$pid"
  stop_pids "$pid"
}

# Starts the window and prints its pid once it is mapped; records the time that took.
start_window() {
  local test=$1 path=$2 n=$3 home=$4 pid begin
  begin=$(date +%s%N)
  in_home "$home" "${bin_of[$path]}/dovetun-client" >/dev/null 2>"$home/window.log" &
  pid=$!
  started+=($pid)
  for _ in $(seq 6000); do
    xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1 && break
    sleep 0.02
  done
  xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1 ||
    { echo "the window of $path did not map:" >&2; tail -5 "$home/window.log" >&2; return 1; }
  record "$test" "$path" "$n" "window mapped ms" $((($(date +%s%N) - begin) / 1000000))
  echo "$pid"
}

pss_figures() {  # test path n ui web network
  local test=$1 path=$2 n=$3 ui=$4 web=$5 network=$6 helpers=0 pid total
  for pid in $(descendants "$ui"); do
    [ "$pid" = "$web" ] || [ "$pid" = "$network" ] || helpers=$((helpers + $(pss_kib "$pid")))
  done
  total=$(($(pss_kib "$ui") + $(pss_kib "$web") + $(pss_kib "$network") + helpers))
  local name kib
  for name in "UI:$(pss_kib "$ui")" "web:$(pss_kib "$web")" "network:$(pss_kib "$network")" \
    "sandbox helpers:$helpers" "total:$total"; do
    kib=${name#*:}
    record "$test" "$path" "$n" "PSS ${name%%:*} MiB" "$(awk -v k="$kib" 'BEGIN {printf "%.1f", k / 1024}')"
  done
  for name in "UI:$ui" "web:$web" "network:$network"; do
    record "$test" "$path" "$n" "private ${name%%:*} MiB" \
      "$(awk -v k="$(private_kib "${name#*:}")" 'BEGIN {printf "%.1f", k / 1024}')"
  done
}

run_window() {
  local test=$1 path=$2 n=$3 home=$work/home-$2 pid web network auto=false
  [ "$test" = running ] && auto=true
  make_home "$home" "$n" "$auto"
  pid=$(start_window "$test" "$path" "$n" "$home")
  [ "$test" = running ] && wait_registered "$home/window.log" 1
  sleep "$settle_seconds"
  web=$(descendant_named "$pid" WebKitWebProces)
  network=$(descendant_named "$pid" WebKitNetworkPr)
  [ -n "$web" ] && [ -n "$network" ] || { echo "no web or network process under $pid" >&2; return 1; }
  record "$test" "$path" "$n" "threads UI" "$(threads "$pid")"
  record "$test" "$path" "$n" "threads web" "$(threads "$web")"
  idle_figures "$test" "$path" "$n" "$work/run/dovetun-client/run-$pid.json" UI "$pid" web "$web"
  pss_figures "$test" "$path" "$n" "$pid" "$web" "$network"
  stop_pids "$pid"
}

# A first window, not measured, starts the session helpers.
make_home "$work/home-warm-up" 1 false
stop_pids "$(start_window warm-up ours 1 "$work/home-warm-up")"
sed -i '/^warm-up/d' "$raw"

for round in $(seq "$rounds"); do
  for n in $counts; do
    for path in "${paths[@]}"; do
      echo "round $round: N=$n $path" >&2
      if has_test runner; then run_runner "$path" "$n"; fi
      if has_test window; then run_window window "$path" "$n"; fi
    done
  done
  if has_test running; then
    for path in "${paths[@]}"; do
      echo "round $round: one running tunnel in the window, $path" >&2
      run_window running "$path" 1
    done
  fi
done

# Medians over the rounds; one table per test, ours / before where both ran.
{
  echo "Desktop benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load before $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "ours: $build${BASELINE_BUILD:+; before: ${bin_of[before]}}; $rounds round(s), idle ${idle_seconds} s after ${settle_seconds} s settling"
  awk -F'\t' -v has_before="${BASELINE_BUILD:+1}" -v idle="$idle_seconds" '
    function median(key,   n, i, j, v, t) {
      n = split(values[key], v, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    {
      key = $1 SUBSEP $3 SUBSEP $4 SUBSEP $2
      values[key] = values[key] " " $5
      if (!(($1 SUBSEP $3 SUBSEP $4) in seen)) { seen[$1 SUBSEP $3 SUBSEP $4] = 1; order[++rows] = $1 SUBSEP $3 SUBSEP $4 }
    }
    END {
      title["runner"] = "dovetun-tunnels run, N configurations all registered"
      title["window"] = "the window, N configurations all stopped"
      title["running"] = "the window with one running tunnel, no visitors"
      for (r = 1; r <= rows; r++) {
        split(order[r], part, SUBSEP)
        if (part[1] != last) {
          printf "\n### %s\n\n| N | figure | ours |%s\n|---|---|---|%s\n", title[part[1]],
            has_before ? " before | ours / before |" : "", has_before ? "---|---|" : ""
          last = part[1]
        }
        ours = median(order[r] SUBSEP "ours")
        line = sprintf("| %s | %s | %s |", part[2], part[3], ours)
        if (has_before) {
          before = median(order[r] SUBSEP "before")
          line = line sprintf(" %s | %s |", before, before > 0 ? sprintf("%.2f", ours / before) : "-")
        }
        print line
      }
    }' <(sort -s -t"$(printf '\t')" -k1,1 "$raw")
  echo
  echo "CPU per refresh: the window test's UI plus web CPU over the idle time, divided by its $((idle_seconds / 3)) 3-s refreshes."
  echo "Wake-ups: voluntary and involuntary context switches of the process's threads (those that ended meanwhile left out)."
  echo "PSS shares a library's pages among every process that maps it, other programs' too; private memory is the process's alone."
} | tee "$results/table.md"
echo "raw results: $raw" >&2
