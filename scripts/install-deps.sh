#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: packages already present are skipped.
# Usage: scripts/install-deps.sh [build|test|windows|package|arm|bench]...  (default: build test)
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test)

# dpkg-dev gives Debian's hardening flags (dpkg-buildflags) to the build.
build_pkgs=(g++ dpkg-dev cmake ninja-build pkg-config ccache libasio-dev nlohmann-json3-dev
  libsodium-dev libsecret-1-dev libgtk-4-dev libwebkitgtk-6.0-dev)
test_pkgs=(libgtest-dev libgmock-dev xvfb xauth xdotool xsettingsd imagemagick gnome-keyring libglib2.0-bin
  dbus-daemon dbus-x11 python3-gi gir1.2-glib-2.0 iproute2 chromium nodejs npm fonts-wqy-microhei libx11-dev systemd)
windows_pkgs=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix mingw-w64-tools
  binutils-mingw-w64-x86-64 wine wine64 imagemagick libasio-dev nlohmann-json3-dev googletest xvfb xauth python3 openssl
  osslsigncode)
# The Debian package and the Windows installer (scripts/package.sh) and their checks.
package_pkgs=(dpkg-dev file lintian appstream desktop-file-utils nsis)
# Cross builds of dovetun-tunnels for arm64 and armhf and their checks under qemu (scripts/test-arm.sh):
# Debian's cross toolchains and the two architectures' libraries, which need the architectures
# added to dpkg. libsecret-1-dev cannot be installed for a second architecture (it needs
# libgcrypt20-dev, which is not multiarch in Debian 12), so the target's libsecret-1-0 is linked
# with the build machine's headers (cmake/cross/debian-cross.cmake).
arm_architectures=(arm64 armhf)
arm_pkgs=(crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static libc6:arm64 libc6:armhf
  libsodium-dev:arm64 libglib2.0-dev:arm64 libsecret-1-0:arm64 libstdc++6:arm64
  libsodium-dev:armhf libglib2.0-dev:armhf libsecret-1-0:armhf libstdc++6:armhf python3)
# linux-perf profiles the tunnel path; make and gcc build the baseline client; xvfb and xdotool
# run the window for the desktop benchmark.
bench_pkgs=(iperf3 socat openssh-server openssh-client procps jq iproute2 linux-perf make gcc xvfb xdotool)

wanted=()
for group in "${groups[@]}"; do
  case "$group" in
    build) wanted+=("${build_pkgs[@]}") ;;
    test)
      wanted+=("${build_pkgs[@]}" "${test_pkgs[@]}" "${windows_pkgs[@]}" "${package_pkgs[@]}") ;;
    windows) wanted+=("${windows_pkgs[@]}") ;;
    package) wanted+=("${package_pkgs[@]}") ;;
    arm) wanted+=("${build_pkgs[@]}" "${arm_pkgs[@]}") ;;
    bench) wanted+=("${bench_pkgs[@]}") ;;
    *) echo "install-deps: unknown group: $group" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# nodejs from another source may already provide npm.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
[ ${#missing[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
for architecture in "${arm_architectures[@]}"; do
  if [[ " ${missing[*]} " == *":$architecture "* ]] &&
    ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
    $sudo dpkg --add-architecture "$architecture"
  fi
done
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
