#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs one Windows program under Wine, in
# the prefix that scripts/test_windows.sh prepared ($WINEPREFIX), and passes its
# exit status on.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX is not set: run the Windows suites through scripts/test_windows.sh}"
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
