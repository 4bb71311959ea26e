#!/bin/sh
# Runs one Windows test program under Wine (the test suite's emulator command).
# The Wine server and its services are started first with their output on /dev/null
# and kept for a minute after the last program: a service started by the program
# itself would inherit its output pipe and keep the test runner waiting on it.
#
# Wine's own process now and then dies of a segmentation fault as it ends on a loaded
# machine, after the program has finished and reported (32-bit builds above all; any
# test, skipped ones too, the same with x87 and SSE2 code; a crash of the program itself
# ends it with Windows's exception code and a register dump, never with the signal).
# Such a run is made again, up to twice, and says so.
: "${WINEPREFIX:?WINEPREFIX must be set}"
mkdir -p "$WINEPREFIX"
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
tries=1
while :; do
  wine "$@"
  rc=$?
  [ "$rc" -eq 139 ] && [ "$tries" -lt 3 ] || break
  tries=$((tries + 1))
  echo "wine-test-run: Wine ended with a segmentation fault (status 139); running the program again" >&2
done
exit "$rc"
