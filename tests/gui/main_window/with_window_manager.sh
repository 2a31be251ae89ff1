#!/usr/bin/env bash
# Runs a GUI suite on the display it is given (xvfb-run's) under a window manager
# (openbox), as a user's window runs: maximising, the work area and the stacking of
# windows are the window manager's.
# Usage: with_window_manager.sh PROGRAM [ARGS...]
set -euo pipefail
: "${DISPLAY:?}"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
status=0
"$@" || status=$?
exit $status
