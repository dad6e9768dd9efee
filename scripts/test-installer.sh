#!/usr/bin/env bash
# Tries the Windows installer under wine, in a throw-away wine prefix on a private X display:
# an older version is installed silently and then upgraded in place (which waits while the
# program runs), the files, shortcut and Uninstall entry are checked, the installed program
# starts and asks for the missing WebView2 runtime, and the silent uninstaller removes everything
# but the user's configurations. scripts/test-package.sh runs it.
# Usage: scripts/test-installer.sh SETUP_EXE VERSION BUILD_WIN_DIR OUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DOVETUN_INSTALLER_DISPLAY:-}" ]; then
  unset WAYLAND_DISPLAY
  exec xvfb-run -a -s "-screen 0 1024x768x24" env DOVETUN_INSTALLER_DISPLAY=1 "$0" "$@"
fi
setup=$1
version=$2
build_win=$3
out=$4
status=0

prefix=$(mktemp -d "${TMPDIR:-/tmp}/dovetun-installer-wine.XXXXXX")
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers, and no menu entries on the Linux desktop for the shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

fail() {
  echo "test-installer: $*" >&2
  status=1
}

echo "preparing the wine prefix in $WINEPREFIX"
wine wineboot --init >/dev/null 2>&1
wineserver -w

windows_folder() {  # windows_folder VARIABLE: the Unix path of a folder of the Windows user
  winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null
}
install_dir=$(windows_folder LOCALAPPDATA)/Programs/Dovetun\ Client
appdata=$(windows_folder APPDATA)
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Dovetun Client.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\DovetunClient'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
environment_key='HKCU\Environment'
install_dir_windows="$(wine cmd /c echo "%LOCALAPPDATA%" 2>/dev/null | tr -d '\r')\Programs\Dovetun Client"
# The user's Path holds an entry of their own before: it stays through install and uninstall.
own_path='C:\tools'
wine reg add "$environment_key" /v Path /t REG_EXPAND_SZ /d "$own_path" /f >/dev/null 2>&1 ||
  fail "the test's Path could not be set"

registry_value() {  # registry_value KEY NAME: the value's data, empty when it is not there
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# Starts the installed program in the background; it asks for the runtime wine lacks.
program_pid=""
start_program() {  # start_program SCREENSHOT
  wine "$install_dir/dovetun-client.exe" >/dev/null 2>&1 &
  program_pid=$!
  for _ in $(seq 180); do  # 90 s: the machine may be busy
    if xdotool search --name "^Missing Requirements$" >/dev/null 2>&1; then
      sleep 1
      import -window root "$1" 2>/dev/null || true
      return 0
    fi
    sleep 0.5
  done
  return 1
}
stop_program() {
  kill "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  wineserver -w
}

echo "--- an older version, then $version over it"
older=$prefix/dovetun-client-0.9.0-setup.exe
scripts/make-installer.sh "$build_win" 0.9.0 "$older" >/dev/null
wine "$older" /S || fail "the older installer failed"
[ "$(registry_value "$uninstall_key" DisplayVersion)" = 0.9.0 ] ||
  fail "the older version is not listed"
# The user's configuration, and launch at login turned on.
mkdir -p "$appdata/dovetun-client"
echo "[]" >"$appdata/dovetun-client/config.json"
wine reg add "$run_key" /v DovetunClient /t REG_SZ /d "\"C:\\dovetun-client.exe\"" /f \
  >/dev/null 2>&1

if start_program "$out/installer-older-program.png"; then
  set +e
  wine "$setup" /S
  running_status=$?
  set -e
  [ $running_status -ne 0 ] || fail "the installer went on while the program was running"
  [ "$(registry_value "$uninstall_key" DisplayVersion)" = 0.9.0 ] ||
    fail "the installer changed the installation while the program was running"
else
  fail "the older program asked for no runtime"
fi
stop_program

wine "$setup" /S || fail "the installer failed"
echo "--- the installation"
for file in dovetun-client.exe WebView2Loader.dll dovetun-tunnels.exe uninstall.exe; do
  [ -f "$install_dir/$file" ] || fail "$file is not in $install_dir"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
[ "$(registry_value "$uninstall_key" DisplayName)" = "Dovetun Client" ] || fail "no DisplayName"
[ "$(registry_value "$uninstall_key" DisplayVersion)" = "$version" ] ||
  fail "DisplayVersion is not $version"
for name in DisplayIcon UninstallString QuietUninstallString EstimatedSize; do
  [ -n "$(registry_value "$uninstall_key" $name)" ] || fail "the Uninstall entry has no $name"
done
registry_value "$uninstall_key" QuietUninstallString | grep -q 'uninstall.exe" /S$' ||
  fail "QuietUninstallString does not run the uninstaller with /S"
[ "$(wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null |
  grep -c DovetunClient)" = 1 ] || fail "not exactly one Uninstall entry"
# The installer is the one a user gets: no program in it reads a test's settings.
for program in dovetun-client dovetun-tunnels; do
  if strings -e l "$install_dir/$program.exe" | grep -q DOVETUN_TEST_; then
    fail "the installed $program.exe was built with the tests' hooks"
  fi
done
[ "$(registry_value "$environment_key" Path)" = "$own_path;$install_dir_windows" ] ||
  fail "the user's Path is not \"$own_path;$install_dir_windows\" after the upgrade:" \
    "$(registry_value "$environment_key" Path)"
for program in dovetun-client dovetun-tunnels; do
  said=$(wine "$install_dir/$program.exe" --version 2>/dev/null | tr -d '\r')
  [ "$said" = "$program $version" ] ||
    fail "the installed $program.exe --version does not say $version"
done

echo "--- the installed program"
start_program "$out/installer-program.png" || fail "the installed program asked for no runtime"
stop_program

echo "--- uninstall.exe /S"
# What the program leaves in the user's local data: the files of its runs, a log folder.
localappdata=$(windows_folder LOCALAPPDATA)
mkdir -p "$localappdata/dovetun-client/runs" "$localappdata/dovetun-client/logs"
echo "{}" >"$localappdata/dovetun-client/runs/1234.json"
echo "log" >"$localappdata/dovetun-client/logs/dovetun-client.log"
wine "$install_dir/uninstall.exe" /S || fail "the uninstaller failed"
wineserver -w  # the uninstaller works from a copy of itself, which it starts and leaves
[ ! -e "$install_dir" ] || fail "$install_dir is left: $(ls "$install_dir")"
[ ! -e "$shortcut" ] || fail "the shortcut is left"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the Uninstall entry is left"
[ -z "$(registry_value "$run_key" DovetunClient)" ] || fail "the Run value is left"
[ "$(registry_value "$environment_key" Path)" = "$own_path" ] ||
  fail "the user's Path is not \"$own_path\" after uninstall: $(registry_value "$environment_key" Path)"
[ -f "$appdata/dovetun-client/config.json" ] || fail "the user's configuration went too"
[ ! -e "$localappdata/dovetun-client" ] ||
  fail "the program's local data is left: $(ls -R "$localappdata/dovetun-client")"
exit $status
