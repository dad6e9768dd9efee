#!/usr/bin/env bash
# Makes the Windows installer from a Windows build folder with makensis
# (packaging/windows/installer.nsi); scripts/package.sh runs it, and the package tests run it
# for an older version to try an upgrade.
# Usage: scripts/make-installer.sh BUILD_WIN_DIR VERSION OUTFILE
# DOVETUN_SIGN_COMMAND, when set, signs the programs, the uninstaller and the installer (see
# scripts/package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build_win=$1
version=$2
outfile=$(realpath -m "$3")

IFS=. read -r major minor patch <<<"$version"
# The oldest WebView2 runtime the program accepts, from the program's own check.
min_webview2=$(sed -n 's/.*kMinimumRuntimeVersion = L"\([0-9.]*\)".*/\1/p' \
  desktop/window/webview2/webview2_runtime_win.h)
[ -n "$min_webview2" ] || { echo "make-installer: no minimum WebView2 version found" >&2; exit 1; }

# The installer's files are copied first, so that signing never changes the build folder.
stage=$(mktemp -d "${TMPDIR:-/tmp}/dovetun-installer.XXXXXX")
trap 'rm -rf "$stage"' EXIT
for file in dovetun-client.exe dovetun-tunnels.exe WebView2Loader.dll; do
  cp "$build_win/$file" "$stage/"
done
sign=()
if [ -n "${DOVETUN_SIGN_COMMAND:-}" ]; then
  $DOVETUN_SIGN_COMMAND "$stage/dovetun-client.exe"
  $DOVETUN_SIGN_COMMAND "$stage/dovetun-tunnels.exe"
  sign=("-DSIGN_COMMAND=$DOVETUN_SIGN_COMMAND")
fi

mkdir -p "$(dirname "$outfile")"
makensis -V2 -NOCD \
  "-DVERSION=$version" "-DVERSION_FOUR_PART=$major.$minor.$patch.0" \
  "-DSTAGE=$stage" "-DICON=$(realpath "$build_win")/desktop/app/resources/dovetun-client.ico" \
  "-DMIN_WEBVIEW2=$min_webview2" "-DOUTFILE=$outfile" "${sign[@]}" \
  packaging/windows/installer.nsi
