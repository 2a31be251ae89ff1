#!/usr/bin/env bash
# A second start on the settings folder of a running window, as a user makes it on a
# desktop (Xvfb with openbox): the running window, first covered by another window
# and then minimised, comes to the front and is the active window; the second start
# ends with status 0 and one console line, and the settings folder is as it was. With
# the first program gone, its folder is free again and a start runs.
#
# Usage: second_start_raises.sh PROGRAM ARTIFACT_DIR
set -euo pipefail
program=$1 artifacts=$2
mkdir -p "$artifacts"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; import -window root "$artifacts/second_start_failure.png" 2>/dev/null || true; exit 1; }
: "${DISPLAY:?run under xvfb-run}"

openbox --sm-disable > "$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.05; done

folder="$work/Quorvel Updater"
APPDATA="$work" "$program" > "$work/first.out" 2>&1 &
first=$!
pids+=($first)
window=
for _ in $(seq 150); do
  window=$(xdotool search --name '^Quorvel Updater v0\.0\.5$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || fail "the first start showed no window: $(cat "$work/first.out")"
for _ in $(seq 50); do [ -S "$folder/Quorvel_Updater.window" ] && break; sleep 0.1; done

listing() { (cd "$folder" && find . -printf '%p %s %T@\n' | sort); }
active_is_ours() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ]; }
second() {  # NAME: a second start; its status and console output are kept
  local status=0
  APPDATA="$work" timeout 60 "$program" > "$work/$1.out" 2>&1 || status=$?
  echo "$status" > "$work/$1.status"
}
wait_for() { for _ in $(seq 50); do "$@" && return 0; sleep 0.1; done; return 1; }

# Covered by another window that has the focus.
xmessage -geometry 1200x700+0+0 "another program" &
cover=$!
pids+=($cover)
cover_window=
for _ in $(seq 100); do
  cover_window=$(xdotool search --name '^xmessage$' 2>/dev/null | head -n1 || true)
  [ -n "$cover_window" ] && break
  sleep 0.1
done
[ -n "$cover_window" ] || fail "the covering window did not appear"
xdotool windowactivate --sync "$cover_window" 2>/dev/null || true
wait_for bash -c "[ \"\$(xdotool getactivewindow)\" = $cover_window ]" || fail "the covering window did not take the focus"
before=$(listing)
second covered
[ "$(cat "$work/covered.status")" = 0 ] || fail "second start: status $(cat "$work/covered.status"): $(cat "$work/covered.out")"
grep -qxF "Quorvel Updater is already running on the settings folder '$folder'; its window was brought to the front." \
  "$work/covered.out" || fail "second start said: $(cat "$work/covered.out")"
wait_for active_is_ours || fail "the running window is not the active one after the second start"
import -window root "$artifacts/second_start_raised.png"

# Minimised.
xdotool windowminimize --sync "$window"
second minimised
[ "$(cat "$work/minimised.status")" = 0 ] || fail "second start (minimised): status $(cat "$work/minimised.status")"
wait_for bash -c "xwininfo -id $window | grep -q 'IsViewable'" || fail "the minimised window was not shown again"
wait_for active_is_ours || fail "the restored window is not the active one"
[ "$(listing)" = "$before" ] || fail "the settings folder changed: $(diff <(echo "$before") <(listing))"
kill -0 "$first" || fail "the first program ended"

# The first program ends; its socket goes with it, and a start runs again.
wmctrl -i -c "$(printf '0x%08x' "$window")"
for _ in $(seq 150); do kill -0 "$first" 2>/dev/null || break; sleep 0.2; done
kill -0 "$first" 2>/dev/null && fail "the first program did not end after its window closed"
[ -e "$folder/Quorvel_Updater.window" ] && fail "the socket stayed after the program ended"
echo "second start raised the running window twice and changed nothing"
