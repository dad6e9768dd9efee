#!/usr/bin/env bash
# Cross-builds the Debian package of dovetun-tunnels for arm64 and armhf (scripts/package.sh
# --arch, the headless program alone, through the compiler cache) and tries each one's program
# under qemu-user: --version, --help, add, list --json, and a run that registers with the test
# relay server (built natively) and serves a visitor over loopback. Also lintian on each package.
# Usage: scripts/test-arm.sh [--native-build DIR] [ARCH...]
#   --native-build DIR  the native build folder that has or gets test-relay-server (default:
#                       build, as scripts/test.sh makes it)
#   ARCH                arm64, armhf (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
native=build
architectures=()
while [ $# -gt 0 ]; do
  case "$1" in
    --native-build) native=$2; shift 2 ;;
    arm64 | armhf) architectures+=("$1"); shift ;;
    *) echo "test-arm: unknown argument: $1 (see the head of scripts/test-arm.sh)" >&2; exit 2 ;;
  esac
done
[ ${#architectures[@]} -gt 0 ] || architectures=(arm64 armhf)

scripts/install-deps.sh build package arm
. scripts/compiler-cache.sh
jobs=${DOVETUN_JOBS:-$(nproc)}
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVETUN_BUILD_TESTS=OFF \
    -DDOVETUN_BUILD_PROGRAM=OFF >/dev/null
fi
cmake --build "$native" -j "$jobs" --target test-relay-server
relay_server=$PWD/$native/test-relay-server
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$native/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/dovetun-arm-test.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() {
  echo "test-arm: $*" >&2
  status=1
}

# Waits up to 60 s (qemu is slow, and the machine may be busy) for PATTERN in FILE.
wait_for_line() {  # wait_for_line FILE PATTERN
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A local TCP service that answers each connection with what it reads, upper-cased; prints
# its port first.
echo_service() {
  python3 -u -c '
import socket, threading
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
print(server.getsockname()[1])
def serve(conn):
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data.upper())
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
'
}

# Connects to the public port as a visitor, sends a line and prints the answer.
visit() {  # visit PORT TEXT
  python3 -c '
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30) as visitor:
    visitor.sendall(sys.argv[2].encode())
    answer = b""
    while len(answer) < len(sys.argv[2]):
        data = visitor.recv(65536)
        if not data:
            break
        answer += data
    print(answer.decode())
' "$1" "$2"
}

try_architecture() {  # try_architecture ARCH
  local arch=$1 qemu
  case "$arch" in
    arm64) qemu=qemu-aarch64-static ;;
    armhf) qemu=qemu-arm-static ;;
  esac
  local started=$SECONDS
  scripts/package.sh --arch "$arch"
  local deb=$PWD/dist/dovetun-tunnels_${version}_${arch}.deb
  echo "--- $arch: built in $((SECONDS - started)) s; lintian"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
  lintian --fail-on error,warning --suppress-tags binary-has-unneeded-section "$deb" ||
    fail "lintian finds faults in $deb"
  if dpkg-deb -f "$deb" Depends | grep -Eq "gtk|webkit|soup"; then
    fail "$deb depends on a graphical library"
  fi
  local root=$work/$arch home=$work/home-$arch
  dpkg-deb -x "$deb" "$root"
  mkdir -p "$home/runtime"
  chmod 700 "$home/runtime"
  # Every library, the C library and its loader too, is the target's multiarch package (libc6:ARCH)
  # in its Debian place: no -L prefix. The cross toolchain's own copy in /usr/TRIPLET is of
  # another release of the C library, and a loader of one release with the C library of another
  # hangs at the first thread.
  local tunnels=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
    XDG_RUNTIME_DIR="$home/runtime" DBUS_SESSION_BUS_ADDRESS= "$qemu" "$root/usr/bin/dovetun-tunnels")
  tunnels() { "${tunnels[@]}" "$@"; }

  echo "--- $arch under $qemu: --version, --help, add, list --json"
  [ "$(tunnels --version)" = "dovetun-tunnels $version" ] || fail "$arch: --version"
  tunnels --help | grep -q "^Usage: dovetun-tunnels COMMAND" || fail "$arch: --help"
  tunnels run --help | grep -q "^Usage: dovetun-tunnels run" || fail "$arch: run --help"

  "$relay_server" >"$work/relay-$arch.txt" 2>&1 &
  pids+=($!)
  echo_service >"$work/echo-$arch.txt" &
  pids+=($!)
  wait_for_line "$work/relay-$arch.txt" "^control=" || {
    fail "$arch: the test relay server did not start"
    return
  }
  wait_for_line "$work/echo-$arch.txt" "^[0-9]" || {
    fail "$arch: the local service did not start"
    return
  }
  local control tunnel public local_port
  control=$(sed -n 's/^control=\([0-9]*\).*/\1/p' "$work/relay-$arch.txt")
  tunnel=$(sed -n 's/.* tunnel=\([0-9]*\).*/\1/p' "$work/relay-$arch.txt")
  public=$(sed -n 's/.* public-tcp=\([0-9]*\).*/\1/p' "$work/relay-$arch.txt")
  local_port=$(head -1 "$work/echo-$arch.txt")

  local id
  id=$(tunnels add --name "pi-$arch" --server-addr "127.0.0.1:$control" --tunnel-addr "$tunnel" \
    --local-addr "127.0.0.1:$local_port" --subdomain "pi-$arch" --proto tcp) ||
    fail "$arch: add failed"
  [[ "$id" =~ ^[0-9a-f]{16}$ ]] || fail "$arch: add printed no id: $id"
  tunnels list --json | python3 -c '
import json, sys
records = json.load(sys.stdin)
assert [r["name"] for r in records] == [sys.argv[1]], records
assert records[0]["id"] == sys.argv[2], records
assert records[0]["server_addr"].endswith(":" + sys.argv[3]), records
' "pi-$arch" "$id" "$control" || fail "$arch: list --json does not show the configuration"

  echo "--- $arch under $qemu: run, a visitor through the relay server"
  # Started directly, so that the signal below reaches the program, not a shell around it.
  "${tunnels[@]}" run "pi-$arch" 2>"$work/run-$arch.txt" &
  local run_pid=$!
  pids+=($run_pid)
  if wait_for_line "$work/run-$arch.txt" "registered as pi-$arch"; then
    local answer
    answer=$(visit "$public" "hello from a visitor") || true
    [ "$answer" = "HELLO FROM A VISITOR" ] || fail "$arch: the visitor got \"$answer\""
  else
    fail "$arch: run did not register"
  fi
  kill -TERM "$run_pid" 2>/dev/null || true
  local ended=0
  wait "$run_pid" || ended=$?
  [ $ended -eq 0 ] || fail "$arch: run ended with status $ended after SIGTERM"
  if [ $status -ne 0 ]; then
    echo "--- $arch: run's log"
    cat "$work/run-$arch.txt"
  fi
  echo "--- $arch: done in $((SECONDS - started)) s"
}

for arch in "${architectures[@]}"; do
  try_architecture "$arch"
done
exit $status
