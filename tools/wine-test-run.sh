#!/bin/sh
# Runs one Windows test program under Wine (the test suite's emulator command).
# The Wine server and its services are started first with their output on /dev/null
# and kept for a minute after the last program: a service started by the program
# itself would inherit its output pipe and keep the test runner waiting on it.
: "${WINEPREFIX:?WINEPREFIX must be set}"
mkdir -p "$WINEPREFIX"
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
exec wine "$@"
