# Sourced by the benchmark scripts: a started process's tree, and stopping it.

# Pids of pid's live descendants, deepest first.
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}

# Stops the given pids and their descendants: TERM, then KILL for what is left after 5 s.
stop_pids() {
  local pid all=()
  for pid in "$@"; do
    all+=($(descendants "$pid") "$pid")
  done
  [ ${#all[@]} -gt 0 ] || return 0
  kill -TERM "${all[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "${all[@]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "${all[@]}" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}
