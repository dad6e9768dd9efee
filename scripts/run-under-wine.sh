#!/bin/sh
# Runs a Windows program under wine for the tests, passing on its output and its exit status.
# Usage: run-under-wine.sh WINE PROGRAM [ARGUMENT...]
#
# The program's output goes through files, not straight to the caller's pipes: wine's service
# processes (services.exe, explorer.exe and others), started by whichever program needs them first,
# inherit that program's output and hold it open as long as the wine session lives. A caller that
# reads to the end of a pipe (ctest, a command substitution) would wait for the session to end.
set -u
wine=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/dovetun-wine-output.XXXXXX") || exit 125
trap 'rm -rf "$dir"' EXIT
: >"$dir/out"
: >"$dir/err"
"$wine" "$@" >"$dir/out" 2>"$dir/err" &
program=$!
# Passed on while the program runs, so that a test stopped for taking too long still shows it.
tail -q -n +1 -s 0.1 -f --pid="$program" "$dir/out" &
tail -q -n +1 -s 0.1 -f --pid="$program" "$dir/err" >&2 &
wait "$program"
status=$?
wait
exit "$status"
