#!/usr/bin/env bash
# Fetches the WebView2 SDK for the Windows build: restores the pinned NuGet package with the .NET
# SDK's own client (cmake/webview2/webview2-sdk.csproj), checks the package file against the
# SHA-256 kept in cmake/webview2/webview2-sdk.sha256, and unpacks it into DEST (default
# build-win/webview2-sdk). Idempotent: a DEST already unpacked from the same package is kept, and
# the NuGet cache keeps the package between runs.
# Prints DEST on success; on failure says why on standard error and exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build-win/webview2-sdk}
recipe=$root/cmake/webview2
read -r expected package <"$recipe/webview2-sdk.sha256"

fail() {
  echo "fetch-webview2-sdk: $*" >&2
  exit 1
}

if [ -f "$dest/.package-sha256" ] && [ "$(cat "$dest/.package-sha256")" = "$expected" ]; then
  echo "$dest"
  exit 0
fi

command -v dotnet >/dev/null 2>&1 || fail "the .NET SDK (dotnet) is not installed"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
cache=${NUGET_PACKAGES:-$HOME/.nuget/packages}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$recipe/webview2-sdk.csproj" "$work/"
if ! dotnet restore "$work/webview2-sdk.csproj" --packages "$cache" >"$work/restore.log" 2>&1; then
  grep -E "error|warn" "$work/restore.log" >&2 || cat "$work/restore.log" >&2
  fail "dotnet restore of Microsoft.Web.WebView2 failed"
fi

name=${package%.nupkg}           # microsoft.web.webview2.1.0.2903.40
version=${name#microsoft.web.webview2.}
file=$cache/microsoft.web.webview2/$version/$package
[ -f "$file" ] || fail "the restore left no $file"
actual=$(sha256sum "$file" | cut -d' ' -f1)
[ "$actual" = "$expected" ] || fail "$file has SHA-256 $actual, expected $expected"

# Unpacked from the checked package file itself, not from NuGet's own extraction.
rm -rf "$dest"
mkdir -p "$dest"
(cd "$dest" && cmake -E tar xf "$file") || fail "cannot unpack $file"
[ -f "$dest/build/native/include/WebView2.h" ] || fail "$file holds no build/native/include/WebView2.h"
echo "$expected" >"$dest/.package-sha256"
echo "$dest"
