#!/usr/bin/env bash
# Builds the Debian packages and the 64-bit Windows installer into dist/:
#   dist/dovetun-tunnels_<version>_<arch>.deb      the headless runner (CPack's DEB generator)
#   dist/dovetun-client_<version>_amd64.deb        the window, which depends on the one above
#   dist/dovetun-client-<version>-setup.exe        (makensis, from packaging/windows/installer.nsi)
# The version is the CMake project's VERSION.
#
# Usage: scripts/package.sh [--build DIR] [--build-win DIR] [--deb-only | --win-only]
#                           [--arch amd64|arm64|armhf]
#   --build DIR      the Linux build folder to package (default: build-package, made here with
#                    the compiler flags of scripts/test.sh's build: Debian's -O2 -g, and the
#                    package's programs are stripped); scripts/test.sh passes its own build
#   --build-win DIR  the Windows build folder (default: build-win-package, made here with the
#                    flags scripts/test-windows.sh gives build-win, without the tests: a build with
#                    them has their hooks in the program, which a user's installer must not have)
#   --arch ARCH      arm64 or armhf: cross-builds dovetun-tunnels alone with Debian's cross
#                    toolchain (cmake/cross/ARCH.cmake; scripts/install-deps.sh arm installs it)
#                    and makes its package only (default build folder build-package-ARCH)
# Either folder is configured if it is new and brought up to date for the programs, and the
# compiler cache serves a clean checkout.
#
# Code signing: set DOVETUN_SIGN_COMMAND to a command that signs, in place, the Windows file its
# last argument names, for example
#   DOVETUN_SIGN_COMMAND="$PWD/sign.sh"   where sign.sh runs
#   osslsigncode sign -pkcs12 cert.p12 -readpass pass.txt -h sha256 \
#     -t http://timestamp.example -in "$1" -out "$1.signed" && mv "$1.signed" "$1"
# It is given dovetun-client.exe and dovetun-tunnels.exe before they go into the installer,
# then the uninstaller that makensis writes and the installer itself (makensis's !finalize and
# !uninstfinalize). WebView2Loader.dll keeps Microsoft's signature. Without it nothing is signed.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/package-options.sh

groups=(package)
[ $make_win -eq 0 ] || groups+=(windows)
[ "$arch" = amd64 ] || groups=(package arm)
scripts/install-deps.sh build "${groups[@]}"
. scripts/compiler-cache.sh
jobs=${DOVETUN_JOBS:-$(nproc)}
mkdir -p dist
dist=$PWD/dist

# The project's version, as CMake reads it from project(... VERSION ...).
cache_value() {  # cache_value BUILD_DIR NAME
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

if [ $make_deb -eq 1 ]; then
  targets=(dovetun-client dovetun-tunnels)
  cross=()
  shlibdeps_env=()
  if [ "$arch" != amd64 ]; then
    targets=(dovetun-tunnels)
    cross=("-DCMAKE_TOOLCHAIN_FILE=cmake/cross/$arch.cmake" -DDOVETUN_BUILD_PROGRAM=OFF)
    # dpkg-shlibdeps looks up the target's libraries by the host architecture it is told.
    shlibdeps_env=("DEB_HOST_ARCH=$arch")
  fi
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVETUN_BUILD_TESTS=OFF \
      "${cross[@]}" >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  # The packages' files are what `cmake --install` puts under /usr, one package per component.
  rm -rf "$dist/.cpack"
  (cd "$build" && env "${shlibdeps_env[@]}" cpack -G DEB -B "$dist/.cpack" >/dev/null)
  version=$(cache_value "$build" CMAKE_PROJECT_VERSION)
  for package in dovetun-tunnels dovetun-client; do
    deb=${package}_${version}_${arch}.deb
    [ -f "$dist/.cpack/$deb" ] || continue
    mv "$dist/.cpack/$deb" "$dist/"
    echo "package: $dist/$deb"
  done
  rm -rf "$dist/.cpack"
fi

if [ $make_win -eq 1 ]; then
  if [ ! -f "$build_win/CMakeCache.txt" ]; then
    sdk=$(scripts/fetch-webview2-sdk.sh "$PWD/$build_win/webview2-sdk")
    cmake -S . -B "$build_win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g0" -DDOVETUN_BUILD_TESTS=OFF \
      "-DDOVETUN_WEBVIEW2_SDK_DIR=$sdk" >/dev/null
  fi
  cmake --build "$build_win" -j "$jobs" --target dovetun-client dovetun-tunnels
  if [ ! -f "$build_win/WebView2Loader.dll" ]; then
    echo "package: $build_win has no WebView2Loader.dll (built without the WebView2 SDK)" >&2
    exit 1
  fi
  version=$(cache_value "$build_win" CMAKE_PROJECT_VERSION)
  scripts/make-installer.sh "$build_win" "$version" "$dist/dovetun-client-${version}-setup.exe"
  echo "package: $dist/dovetun-client-${version}-setup.exe"
fi
