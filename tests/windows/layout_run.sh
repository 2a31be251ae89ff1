#!/usr/bin/env bash
# The Windows program's window under Wine on the screens of a laptop (1366x768) and of
# an older office PC (1024x768), at 100 % and 150 % scaling (Wine's LogPixels 96 and
# 144), as a user first starts it: under a window manager (openbox), with a saved
# list of units, and an empty one. For each, the window must fit the screen, grow
# with the scaling, and be kept where the user left it at the next start; the
# a second start while another window has the focus brings the running window to
# the front; the screenshots go to test-artifacts/ (windows_layout_<screen>_<dpi>.png) to be looked at.
# Each screen gets a display of its own, so the Wine prefix is restarted per case.
# Usage: layout_run.sh PROGRAM.exe BUILD_DIR
set -euo pipefail
program=$1 build=$2
: "${WINEPREFIX:?}"
artifacts=$build/test-artifacts
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/qv-layout.XXXXXX)
# A copy of the run's prefix: the scaling set here and the program's settings stay in
# it, and the displays of this script are its wineserver's alone.
cp -a "$WINEPREFIX" "$work/prefix"
export WINEPREFIX=$work/prefix
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; import -window root "$artifacts/windows_layout_failure.png" 2>/dev/null || true; exit 1; }
step() { echo "[layout $(date +%H:%M:%S)] $*"; }

declare -A width_at
run_case() {  # SCREEN DPI UNITS
  local screen=$1 dpi=$2 units=$3 name="${1}_${2}dpi_${3}units"
  wineserver -k 2>/dev/null || true
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
  local xvfb=$!
  pids+=($xvfb)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$work/display")
  openbox --sm-disable > "$work/openbox.log" 2>&1 &
  local wm=$!
  pids+=($wm)
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.05; done
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f > /dev/null 2>&1
  wine reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f > /dev/null 2>&1
  wineserver -k 2>/dev/null || true

  local appdata appdata_unix storage
  appdata=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
  appdata_unix=$(winepath -u "$appdata" 2>/dev/null)
  storage="$appdata_unix/Quorvel Updater"
  rm -rf "$storage"
  mkdir -p "$storage"
  python3 - "$storage/Quorvel_Updater.pkl" "$units" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
units = [{"last_update": "2026-01-01T14:05:09.000000", "mac_address": "DE:AD:BE:EF:00:%02X" % i,
          "ip_address": "192.168.100.%d" % (200 + i), "serial_number": "", "hostname": "",
          "firmware": "v12.44.150", "status": ""} for i in range(count)]
prefs = {"format": 1, "main_list": units, "firmware_path": "", "firmware_filename": "",
         "check_for_updates": False, "qrvl_username": "dud", "qrvl_password": "",
         "auto_port": True, "http_port": 0, "start_ip": "", "end_ip": ""}
json.dump(prefs, open(path, "w"), indent=1)
PY

  start() {
    (cd "$(dirname "$program")" && exec wine "$(basename "$program")") > "$work/program.log" 2>&1 &
    app=$!
    pids+=($app)
    window=
    for _ in $(seq 600); do
      window=$(xdotool search --name '^Quorvel Updater v0\.0\.5$' 2>/dev/null | head -n1 || true)
      [ -n "$window" ] && break
      sleep 0.2
    done
    [ -n "$window" ] || fail "$name: no window appeared: $(cat "$work/program.log")"
    sleep 4
  }
  close() {
    wmctrl -i -c "$(printf '0x%08x' "$window")"
    for _ in $(seq 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.2; done
    kill -0 "$app" 2>/dev/null && fail "$name: the program did not end"
    wait "$app" || true
  }

  step "$name: first start"
  start
  # The window with the window manager's frame around it.
  local frame fx fy fw fh
  frame=$(xwininfo -frame -id "$window")
  fx=$(awk '/Absolute upper-left X/ {print $4}' <<< "$frame")
  fy=$(awk '/Absolute upper-left Y/ {print $4}' <<< "$frame")
  fw=$(awk '/^ *Width:/ {print $2}' <<< "$frame")
  fh=$(awk '/^ *Height:/ {print $2}' <<< "$frame")
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local sw=${screen%x*} sh=${screen#*x}
  echo "$name: window ${fw}x${fh} at $fx,$fy with its frame on ${screen}"
  import -window root "$artifacts/windows_layout_${name}.png"
  [ "$((fx + fw))" -le "$sw" ] && [ "$((fy + fh))" -le "$sh" ] && [ "$fx" -ge 0 ] && [ "$fy" -ge 0 ] ||
    fail "$name: the window ${fw}x${fh} at $fx,$fy does not fit the screen $screen"
  width_at[$screen.$dpi]=$WIDTH
  if [ "$units" -gt 0 ] && [ "$dpi" = 96 ]; then
    # A second start on the same folder while another window has the focus: the
    # running window comes to the front and the second start ends with status 0.
    xmessage -geometry 900x600+0+0 "another program" > /dev/null 2>&1 &
    local cover=$! cover_window=
    pids+=($cover)
    for _ in $(seq 100); do
      cover_window=$(xdotool search --name '^xmessage$' 2>/dev/null | head -n1 || true)
      [ -n "$cover_window" ] && break
      sleep 0.1
    done
    xdotool windowactivate --sync "$cover_window" 2>/dev/null || true
    local status=0
    (cd "$(dirname "$program")" && timeout 120 wine "$(basename "$program")") > "$work/second.log" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "$name: the second start ended with status $status: $(cat "$work/second.log")"
    # The top of the window manager's stacking order (Wine may give the window's X
    # window another id than the one found first: its title is what counts). Openbox
    # raises it; the keyboard focus it leaves where it was (its rule against focus
    # stealing), which is why the stacking is checked here and not the focus.
    top_window() {
      local top
      top=$(xprop -root _NET_CLIENT_LIST_STACKING | awk -F', ' '{print $NF}' | sed 's/.*# //')
      xdotool getwindowname "$((top))" 2>/dev/null
    }
    local top=
    for _ in $(seq 50); do
      top=$(top_window || true)
      [ "$top" = "Quorvel Updater v0.0.5" ] && break
      sleep 0.1
    done
    import -window root "$artifacts/windows_layout_${name}_second_start.png"
    [ "$top" = "Quorvel Updater v0.0.5" ] || fail "$name: after the second start the top window is '$top'"
    kill $cover 2>/dev/null || true
    kill -0 "$app" || fail "$name: the first program ended"
    echo "$name: a second start brought the running window to the front"
  fi
  # The user moves and narrows it; the next start shows it so.
  xdotool windowmove "$window" 20 10
  xdotool windowsize "$window" $((WIDTH - 40)) "$HEIGHT"
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local left="${WIDTH}x${HEIGHT}"
  close
  [ -s "$storage/Quorvel_Updater_window.ini" ] || fail "$name: the layout was not kept"
  step "$name: second start"
  start
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root "$artifacts/windows_layout_${name}_again.png"
  [ "${WIDTH}x${HEIGHT}" = "$left" ] || fail "$name: left at $left, shown again at ${WIDTH}x${HEIGHT}"
  close
  kill $wm $xvfb 2>/dev/null || true
  wait $wm $xvfb 2>/dev/null || true
}

cases=${QV_LAYOUT_CASES:-"1366x768:96:12 1366x768:144:12 1024x768:96:12 1024x768:144:12 1366x768:144:0"}
for c in $cases; do
  IFS=: read -r screen dpi units <<< "$c"
  run_case "$screen" "$dpi" "$units"
done
[ -n "${width_at[1366x768.144]:-}" ] && [ -n "${width_at[1366x768.96]:-}" ] || exit 0
# At 150 % the window takes more room, as its texts do (up to what the screen has).
[ "${width_at[1366x768.144]}" -gt "${width_at[1366x768.96]}" ] ||
  fail "the window is no wider at 150 % (${width_at[1366x768.144]}) than at 100 % (${width_at[1366x768.96]})"
echo "layout run passed: the window fits, scales and is kept on 1366x768 and 1024x768 at 100 % and 150 %"
