#!/usr/bin/env bash
# Cross-builds the Windows configuration (mingw-w64) in build-win and runs its tests under wine,
# headless, in a wine prefix of its own that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows
jobs=$(nproc)

# -O1 without debug information keeps the cross-compilation of the coroutine code short.
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g0" >/dev/null
cmake --build build-win -j "$jobs"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/dovetun-wine.XXXXXX")
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers (nothing here needs them), and no display: console programs only.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

echo "preparing the wine prefix in $prefix"
wine wineboot --init >/dev/null 2>&1
wineserver -w

ctest --test-dir build-win --output-on-failure -j "$jobs" --timeout 300
