#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the plain build, the
# ASan+UBSan build, the threaded tests under TSan, the Windows build under wine, the headless
# program's arm64 and armhf packages under qemu, and the Debian packages (made from the plain
# build) and the Windows installer (made from a Windows build without the tests, as users get
# it), installed and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test arm
. scripts/compiler-cache.sh
jobs=${DOVETUN_JOBS:-$(nproc)}
status=0

run_stage() {
  local name=$1
  shift
  echo "=== $name"
  if ! "$@"; then
    echo "=== $name: FAILED"
    status=1
  fi
}

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

plain() { build build && ctest --test-dir build --output-on-failure -j "$jobs"; }
asan() {
  build build-asan -DDOVETUN_SANITIZE=address,undefined -DDOVETUN_BUILD_PROGRAM=OFF &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-sanitize
}
tsan() {
  build build-tsan -DDOVETUN_SANITIZE=thread -DDOVETUN_BUILD_PROGRAM=OFF &&
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L threaded
}

run_stage "plain build and tests" plain
run_stage "AddressSanitizer and UndefinedBehaviorSanitizer" asan
run_stage "ThreadSanitizer" tsan
if [ -x scripts/test-windows.sh ]; then
  run_stage "Windows build under wine" scripts/test-windows.sh
fi
# The ARM stage builds only dovetun-tunnels (through the compiler cache) and runs only its checks
# under qemu; the test relay server it registers with is the plain build's.
arm() {
  local started=$SECONDS
  scripts/test-arm.sh --native-build build
  local result=$?
  echo "ARM packages: $((SECONDS - started)) s"
  return $result
}
run_stage "arm64 and armhf packages under qemu" arm
# Last, since it packages the programs of build as they are built above. The installer's programs
# come from build-win-package, built without the tests and so without their hooks (the compiler
# cache has nearly all of it from build-win).
packages() {
  local started=$SECONDS
  scripts/test-package.sh --build build
  local result=$?
  echo "packages: $((SECONDS - started)) s"
  return $result
}
run_stage "Debian package and Windows installer" packages
exit $status
