#!/usr/bin/env bash
# Cross-builds the Windows configuration (mingw-w64) in build-win and runs its tests under wine,
# in a wine prefix of its own that is removed at the end, on a private X display (xvfb-run): the
# window's tests open real Win32 windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows
. scripts/compiler-cache.sh
jobs=${DOVETUN_JOBS:-$(nproc)}

# The WebView2 SDK for the window. Without it everything else is still built and tested, and
# the program says that it has no window.
if sdk=$(scripts/fetch-webview2-sdk.sh "$PWD/build-win/webview2-sdk"); then
  sdk_arg=-DDOVETUN_WEBVIEW2_SDK_DIR=$sdk
else
  echo "test-windows: no WebView2 SDK, so the program is built without its window" >&2
  sdk_arg=-DDOVETUN_WEBVIEW2_SDK_DIR=
fi

# -O1 without debug information keeps the cross-compilation of the coroutine code short.
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g0" "$sdk_arg" >/dev/null
cmake --build build-win -j "$jobs"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/dovetun-wine.XXXXXX")
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers (nothing here needs them).
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

# The prefix and the tests share one X display of their own.
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  echo "preparing the wine prefix in $WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1
  wineserver -w
  ctest --test-dir build-win --output-on-failure -j "$0" --timeout 300
' "$jobs"
