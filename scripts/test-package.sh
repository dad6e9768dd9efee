#!/usr/bin/env bash
# Builds the Debian package and the Windows installer (scripts/package.sh) and tries them as a
# user would: the package is checked (lintian, AppStream, desktop entry), installed with apt-get,
# started under Xvfb and removed again; the installer is run silently in a throw-away wine
# prefix, its program started, an upgrade tried, and everything uninstalled.
# Usage: scripts/test-package.sh [--build DIR] [--build-win DIR] [--deb-only | --win-only]
# (the options of scripts/package.sh)
# Screenshots and logs go to package-test/ in the Linux build folder (default build-package), or
# in the Windows one with --win-only.
# Needs root or sudo for apt-get; installs and removes the package dovetun-client on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
args=("$@")
. scripts/package-options.sh

scripts/package.sh "${args[@]}"
# The results go into the Linux build folder, or the Windows one when only the installer is made.
[ $make_deb -eq 1 ] || build=$build_win
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
deb=$PWD/dist/dovetun-client_${version}_amd64.deb
setup=$PWD/dist/dovetun-client-${version}-setup.exe
out=$PWD/$build/package-test
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/dovetun-package-test.XXXXXX")
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
status=0

fail() {
  echo "test-package: $*" >&2
  status=1
}

check_deb_contents() {
  echo "--- lintian"
  lintian --fail-on error,warning --suppress-tags binary-has-unneeded-section "$deb" ||
    fail "lintian finds faults in the package"
  # Info tags, which --fail-on does not count: the programs are built with Debian's hardening.
  hardening=$(lintian -I --tags hardening-no-relro,hardening-no-bindnow,hardening-no-pie,hardening-no-fortify-functions "$deb" 2>/dev/null)
  [ -z "$hardening" ] || fail "the programs lack hardening: $hardening"
  dpkg-deb -x "$deb" "$work/deb"
  echo "--- appstreamcli validate, desktop-file-validate"
  appstreamcli validate --no-net "$work/deb/usr/share/metainfo/org.dovetun.Client.metainfo.xml" ||
    fail "the AppStream file is not valid"
  desktop-file-validate "$work/deb/usr/share/applications/org.dovetun.Client.desktop" ||
    fail "the desktop entry is not valid"
  echo "--- systemd-analyze security"
  # The exposure level is given from 0 to 100 here: 40 is a score of 4.0 or less.
  systemd-analyze security --offline=yes --threshold=40 --no-pager \
    "$work/deb/usr/lib/systemd/user/dovetun-tunnels.service" >"$out/unit-security.txt" 2>&1 || {
    tail -n 3 "$out/unit-security.txt"
    fail "the user unit's exposure level is above 4"
  }
  tail -n 1 "$out/unit-security.txt"
  for file in usr/bin/dovetun-client usr/bin/dovetun-tunnels \
    usr/lib/systemd/user/dovetun-tunnels.service usr/share/man/man1/dovetun-client.1.gz \
    usr/share/man/man1/dovetun-tunnels.1.gz usr/share/doc/dovetun-client/copyright \
    usr/share/doc/dovetun-client/changelog.gz \
    usr/share/icons/hicolor/256x256/apps/dovetun-client.png \
    usr/share/icons/hicolor/scalable/apps/dovetun-client.svg; do
    [ -f "$work/deb/$file" ] || fail "the package lacks /$file"
  done
  grep -q "<release version=\"$version\"" \
    "$work/deb/usr/share/metainfo/org.dovetun.Client.metainfo.xml" ||
    fail "the AppStream file names another release than $version"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
  for library in libgtk-4-1 libwebkitgtk-6.0-4 libsodium23 libsecret-1-0; do
    dpkg-deb -f "$deb" Depends | grep -q "$library" ||
      fail "the package does not depend on $library"
  done
}

# The installed program on a private X display, with a home folder of its own that holds one
# configuration made with the installed dovetun-tunnels.
start_installed_program() {
  local home=$work/home
  mkdir -p "$home"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR= \
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
      out=$0
      dovetun-tunnels add --name packaged --server-addr 127.0.0.1:7000 --local-addr 127.0.0.1:8080 \
        --subdomain packaged >/dev/null || { echo "dovetun-tunnels add failed"; exit 1; }
      dovetun-client 2>"$out/dovetun-client-stderr.txt" &
      pid=$!
      found=1
      for _ in $(seq 180); do  # 90 s: the machine may be busy
        if xdotool search --name "^Dovetun Client$" >/dev/null 2>&1 &&
          import -window root "$out/installed-program.png" 2>/dev/null &&
          [ "$(identify -format %k "$out/installed-program.png")" -gt 16 ]; then
          found=0
          break
        fi
        sleep 0.5
      done
      # The page needs a moment after the window shows.
      sleep 3
      import -window root "$out/installed-program.png" 2>/dev/null || true
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      exit $found
    ' "$out" || fail "the installed program showed no window (see $out)"
  [ -f "$home/.config/dovetun-client/config.json" ] || fail "no configuration was written"
}

check_deb_install() {
  echo "--- apt-get install $deb"
  $sudo apt-get -o DPkg::Lock::Timeout=600 remove -y -q dovetun-client >/dev/null 2>&1 || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "$deb" >"$out/apt-install.txt" 2>&1 || {
    cat "$out/apt-install.txt"
    fail "apt-get install failed"
    return
  }
  [ "$(command -v dovetun-tunnels)" = /usr/bin/dovetun-tunnels ] ||
    fail "dovetun-tunnels is not /usr/bin/dovetun-tunnels on the PATH"
  dovetun-tunnels --help | grep -q "^Usage: dovetun-tunnels" || fail "dovetun-tunnels --help failed"
  [ "$(dovetun-client --version)" = "dovetun-client $version" ] || fail "dovetun-client --version"
  [ "$(dovetun-tunnels --version)" = "dovetun-tunnels $version" ] ||
    fail "dovetun-tunnels --version"
  echo "--- the installed program under Xvfb"
  start_installed_program

  echo "--- apt-get remove dovetun-client"
  $sudo apt-get -o DPkg::Lock::Timeout=600 remove -y -q dovetun-client \
    >"$out/apt-remove.txt" 2>&1 ||
    fail "apt-get remove failed"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' >"$work/files.txt"
  while read -r file; do
    [ ! -e "$file" ] || fail "$file is left after apt-get remove"
  done <"$work/files.txt"
  for left in /usr/share/doc/dovetun-client /var/lib/dpkg/info/dovetun-client.list; do
    [ ! -e "$left" ] || fail "$left is left after apt-get remove"
  done
  if dpkg-query -W -f='${Status}' dovetun-client 2>/dev/null | grep -q "ok installed"; then
    fail "dpkg still lists dovetun-client as installed"
  fi
  [ -f "$work/home/.config/dovetun-client/config.json" ] ||
    fail "the user's configuration went with the package"
}

if [ $make_deb -eq 1 ]; then
  echo "=== the Debian package"
  check_deb_contents
  check_deb_install
fi

if [ $make_win -eq 1 ]; then
  echo "=== the Windows installer under wine"
  scripts/test-installer.sh "$setup" "$version" "$build_win" "$out" || status=1
fi

rm -rf "$work"
exit $status
