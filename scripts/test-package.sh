#!/usr/bin/env bash
# Builds the Debian packages and the Windows installer (scripts/package.sh) and tries them as a
# user would: the packages are checked (lintian, AppStream, desktop entry, the headless one's
# dependencies), installed with apt-get as an upgrade over the single package dovetun-client
# 1.0.0 that held both programs, started under Xvfb and removed again, each on its own; the
# installer is run silently in a throw-away wine prefix, its program started, an upgrade tried,
# and everything uninstalled.
# Usage: scripts/test-package.sh [--build DIR] [--build-win DIR] [--deb-only | --win-only]
# (the options of scripts/package.sh)
# Screenshots and logs go to package-test/ in the Linux build folder (default build-package), or
# in the Windows one with --win-only.
# Needs root or sudo for apt-get; installs and removes the packages dovetun-tunnels and
# dovetun-client on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
args=("$@")
. scripts/package-options.sh

scripts/package.sh "${args[@]}"
# The results go into the Linux build folder, or the Windows one when only the installer is made.
[ $make_deb -eq 1 ] || build=$build_win
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
tunnels_deb=$PWD/dist/dovetun-tunnels_${version}_amd64.deb
client_deb=$PWD/dist/dovetun-client_${version}_amd64.deb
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
  lintian --fail-on error,warning --suppress-tags binary-has-unneeded-section "$tunnels_deb" \
    "$client_deb" || fail "lintian finds faults in the packages"
  # Info tags, which --fail-on does not count: the programs are built with Debian's hardening.
  hardening=$(lintian -I --tags hardening-no-relro,hardening-no-bindnow,hardening-no-pie,hardening-no-fortify-functions "$tunnels_deb" "$client_deb" 2>/dev/null)
  [ -z "$hardening" ] || fail "the programs lack hardening: $hardening"
  dpkg-deb -x "$tunnels_deb" "$work/tunnels"
  dpkg-deb -x "$client_deb" "$work/client"
  echo "--- appstreamcli validate, desktop-file-validate"
  appstreamcli validate --no-net "$work/client/usr/share/metainfo/org.dovetun.Client.metainfo.xml" ||
    fail "the AppStream file is not valid"
  desktop-file-validate "$work/client/usr/share/applications/org.dovetun.Client.desktop" ||
    fail "the desktop entry is not valid"
  echo "--- systemd-analyze security"
  # The exposure level is given from 0 to 100 here: 40 is a score of 4.0 or less.
  systemd-analyze security --offline=yes --threshold=40 --no-pager \
    "$work/tunnels/usr/lib/systemd/user/dovetun-tunnels.service" >"$out/unit-security.txt" 2>&1 || {
    tail -n 3 "$out/unit-security.txt"
    fail "the user unit's exposure level is above 4"
  }
  tail -n 1 "$out/unit-security.txt"
  for file in tunnels/usr/bin/dovetun-tunnels tunnels/usr/lib/systemd/user/dovetun-tunnels.service \
    tunnels/usr/share/man/man1/dovetun-tunnels.1.gz tunnels/usr/share/doc/dovetun-tunnels/copyright \
    tunnels/usr/share/doc/dovetun-tunnels/changelog.gz client/usr/bin/dovetun-client \
    client/usr/share/man/man1/dovetun-client.1.gz client/usr/share/doc/dovetun-client/copyright \
    client/usr/share/doc/dovetun-client/changelog.gz \
    client/usr/share/icons/hicolor/256x256/apps/dovetun-client.png \
    client/usr/share/icons/hicolor/scalable/apps/dovetun-client.svg; do
    [ -f "$work/$file" ] || fail "the package ${file%%/*} lacks /${file#*/}"
  done
  [ ! -e "$work/client/usr/bin/dovetun-tunnels" ] || fail "dovetun-client holds dovetun-tunnels too"
  grep -q "<release version=\"$version\"" \
    "$work/client/usr/share/metainfo/org.dovetun.Client.metainfo.xml" ||
    fail "the AppStream file names another release than $version"
  for deb in "$tunnels_deb" "$client_deb"; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb's version is not $version"
  done
  local tunnels_depends client_depends
  tunnels_depends=$(dpkg-deb -f "$tunnels_deb" Depends)
  client_depends=$(dpkg-deb -f "$client_deb" Depends)
  for library in libsodium23 libsecret-1-0 libglib2.0-0 libstdc++6 libc6; do
    grep -q "$library" <<<"$tunnels_depends" || fail "dovetun-tunnels does not depend on $library"
  done
  if grep -Eq "gtk|webkit|soup|javascriptcore" <<<"$tunnels_depends"; then
    fail "dovetun-tunnels depends on a graphical library: $tunnels_depends"
  fi
  if readelf -d "$work/tunnels/usr/bin/dovetun-tunnels" | grep NEEDED |
    grep -Eq "gtk|webkit|soup|javascriptcore"; then
    fail "dovetun-tunnels links a graphical library"
  fi
  for library in libgtk-4-1 libwebkitgtk-6.0-4 "dovetun-tunnels (= $version)"; do
    grep -qF "$library" <<<"$client_depends" || fail "dovetun-client does not depend on $library"
  done
  for field in Breaks Replaces; do
    [ "$(dpkg-deb -f "$tunnels_deb" "$field")" = "dovetun-client (<< 1.1.0~)" ] ||
      fail "dovetun-tunnels has no $field on the single package before it"
  done
}

# The single package of 1.0.0, which held both programs: made here from the two packages' files,
# under the old name and version, with their dependencies but not on each other.
make_single_package() {  # make_single_package OUTPUT
  local root=$work/single
  rm -rf "$root"
  mkdir -p "$root/DEBIAN"
  dpkg-deb -x "$tunnels_deb" "$root"
  dpkg-deb -x "$client_deb" "$root"
  rm -rf "$root/usr/share/doc/dovetun-tunnels"
  local depends
  depends=$(dpkg-deb -f "$client_deb" Depends | sed 's/dovetun-tunnels ([^)]*), //')
  cat >"$root/DEBIAN/control" <<CONTROL
Package: dovetun-client
Version: 1.0.0
Architecture: amd64
Maintainer: $(dpkg-deb -f "$client_deb" Maintainer)
Depends: $depends
Section: net
Priority: optional
Description: publish local services through a reverse-tunnel relay server
 The single package of 1.0.0, with the window and dovetun-tunnels.
CONTROL
  dpkg-deb --root-owner-group --build "$root" "$1" >/dev/null
}

apt_get() {  # apt_get LOG ARGUMENTS...: apt-get as root, its output in LOG, shown on failure
  local log=$1
  shift
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q \
    --no-install-recommends "$@" >"$log" 2>&1 || {
    cat "$log"
    return 1
  }
}

installed() {  # installed PACKAGE: whether dpkg has it installed
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

# Fails for every file of the package DEB that is still on the machine, and for its documents
# and dpkg's list of it.
check_removed() {  # check_removed DEB
  local deb=$1 package
  package=$(dpkg-deb -f "$deb" Package)
  ! installed "$package" || fail "dpkg still lists $package as installed"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' >"$work/files.txt"
  while read -r file; do
    [ ! -e "$file" ] || fail "$file is left after $package was removed"
  done <"$work/files.txt"
  for left in "/usr/share/doc/$package" "/var/lib/dpkg/info/$package.list"; do
    [ ! -e "$left" ] || fail "$left is left after $package was removed"
  done
}

check_installed_tunnels() {
  [ "$(command -v dovetun-tunnels)" = /usr/bin/dovetun-tunnels ] ||
    fail "dovetun-tunnels is not /usr/bin/dovetun-tunnels on the PATH"
  dovetun-tunnels --help | grep -q "^Usage: dovetun-tunnels" || fail "dovetun-tunnels --help failed"
  [ "$(dovetun-tunnels --version)" = "dovetun-tunnels $version" ] ||
    fail "dovetun-tunnels --version"
  [ "$(dpkg-query -S /usr/bin/dovetun-tunnels 2>/dev/null)" = "dovetun-tunnels: /usr/bin/dovetun-tunnels" ] ||
    fail "/usr/bin/dovetun-tunnels does not belong to dovetun-tunnels"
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
  for package in dovetun-client dovetun-tunnels; do
    ! installed "$package" || apt_get "$out/apt-clean.txt" purge "$package" || true
  done
  echo "--- the single package dovetun-client 1.0.0, then $version over it"
  make_single_package "$work/dovetun-client_1.0.0_amd64.deb"
  apt_get "$out/apt-install-single.txt" install "$work/dovetun-client_1.0.0_amd64.deb" ||
    fail "apt-get install of the single package failed"
  apt_get "$out/apt-upgrade.txt" install "$tunnels_deb" "$client_deb" || {
    fail "apt-get install of the two packages over the single one failed"
    return
  }
  for package in dovetun-tunnels dovetun-client; do
    [ "$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null)" = "$version" ] ||
      fail "$package $version is not installed after the upgrade"
  done
  check_installed_tunnels
  [ "$(dovetun-client --version)" = "dovetun-client $version" ] || fail "dovetun-client --version"
  echo "--- the installed program under Xvfb"
  start_installed_program

  echo "--- apt-get remove dovetun-client, then dovetun-tunnels"
  apt_get "$out/apt-remove-client.txt" remove dovetun-client || fail "apt-get remove failed"
  check_removed "$client_deb"
  installed dovetun-tunnels || fail "dovetun-tunnels went with dovetun-client"
  check_installed_tunnels
  apt_get "$out/apt-remove-tunnels.txt" remove dovetun-tunnels || fail "apt-get remove failed"
  check_removed "$tunnels_deb"

  echo "--- dovetun-tunnels alone over the single package; apt-get remove dovetun-tunnels"
  apt_get "$out/apt-install-single.txt" install "$work/dovetun-client_1.0.0_amd64.deb" ||
    fail "apt-get install of the single package failed"
  apt_get "$out/apt-upgrade-tunnels.txt" install "$tunnels_deb" ||
    fail "apt-get install of dovetun-tunnels over the single package failed"
  ! installed dovetun-client || fail "the single package is kept beside dovetun-tunnels"
  check_installed_tunnels
  # The window's package again, so that removing the package it depends on takes both.
  apt_get "$out/apt-install-client.txt" install "$client_deb" || fail "apt-get install failed"
  apt_get "$out/apt-remove-both.txt" remove dovetun-tunnels || fail "apt-get remove failed"
  check_removed "$tunnels_deb"
  check_removed "$client_deb"
  [ -f "$work/home/.config/dovetun-client/config.json" ] ||
    fail "the user's configuration went with the packages"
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
