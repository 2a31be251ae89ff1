#!/usr/bin/env bash
# The Windows program itself under Wine, on the display and in the network namespace
# of scripts/test_windows.sh. Five simulated panels (127.0.1.2-6, port 22) are in the
# seeded preferences file with a kit in a folder named "Prüfung Ω"; the window is
# driven with xdotool: the rows are selected, "Get Unit Information" and then
# "Update Firmware" are chosen from the unit list's menu, the panels fetch the kit
# from the program's own file server, and the window is closed through the window
# manager. The preferences file under %APPDATA%\Quorvel Updater must then hold the
# firmware and statuses, the panels must have received the kit byte for byte, and the
# program must start again from that file. Screenshots go to test-artifacts/.
# Usage: smoke_run.sh PROGRAM.exe BUILD_DIR ENCRYPTION_KEY
set -euo pipefail
program=$1 build=$2
export QV_ENCRYPTION_KEY=$3
: "${WINEPREFIX:?}" "${DISPLAY:?}" "${QV_PANEL_SIM:?}"
artifacts=$build/test-artifacts
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/qv-smoke.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  import -window root "$artifacts/windows_smoke_failure.png" 2>/dev/null || true
  # Where each thread of a program still running stands, for the record.
  if [ -n "${app:-}" ] && kill -0 "$app" 2>/dev/null; then
    local wpid
    wpid=$(winedbg --command "info proc" 2>/dev/null | awk '/quorvel_updater/ {print $1; exit}')
    if [ -n "$wpid" ]; then
      printf 'attach 0x%s\nbt all\ndetach\nquit\n' "$wpid" > "$work/winedbg.cmd"
      (cd "$work" && timeout 120 winedbg --file winedbg.cmd) > "$artifacts/windows_smoke_threads.txt" 2>&1 || true
    fi
  fi
  exit 1
}
step() { echo "[smoke $(date +%H:%M:%S)] $*"; }

# The window manager through which the window is closed, as a user would.
openbox --sm-disable > "$work/openbox.log" 2>&1 &
pids+=($!)

"$QV_PANEL_SIM" --first 127.0.1.2 --count 5 --password dud --key-dir "$work/keys" > "$work/panels.log" 2>&1 &
sim=$!
pids+=($sim)
for _ in $(seq 300); do grep -q '^ready' "$work/panels.log" && break; sleep 0.1; done
grep -q '^ready' "$work/panels.log" || fail "the panel simulator did not start: $(cat "$work/panels.log")"

kit_dir="$work/Prüfung Ω"
mkdir -p "$kit_dir"
head -c $((6 * 1024 * 1024 + 4321)) /dev/urandom > "$kit_dir/quorvel-fw.kit"
kit_sha=$(sha256sum "$kit_dir/quorvel-fw.kit" | cut -d' ' -f1)

# The preferences file as the program writes it, in the prefix's %APPDATA%.
appdata=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
appdata_unix=$(winepath -u "$appdata" 2>/dev/null)
storage="$appdata_unix/Quorvel Updater"
prefs="$storage/Quorvel_Updater.pkl"
mkdir -p "$storage"
kit_dir_windows=$(winepath -w "$kit_dir" 2>/dev/null)
python3 - "$prefs" "$kit_dir_windows" "$QV_ENCRYPTION_KEY" <<'PY'
import json, sys
from cryptography.fernet import Fernet
path, kit_dir, key = sys.argv[1:4]
units = [{"last_update": "2026-01-01T00:00:00.000000", "mac_address": "", "ip_address": "127.0.1.%d" % i,
          "serial_number": "", "hostname": "", "firmware": "", "status": ""} for i in range(2, 7)]
prefs = {"format": 1, "main_list": units, "firmware_path": kit_dir, "firmware_filename": "quorvel-fw.kit",
         "check_for_updates": False, "qrvl_username": "dud",
         "qrvl_password": Fernet(key.encode()).encrypt(b"dud").decode(),
         "auto_port": True, "http_port": 0, "start_ip": "", "end_ip": ""}
with open(path, "w", encoding="utf-8") as f:
    json.dump(prefs, f, ensure_ascii=False, indent=1)
PY

statuses() {  # the units' statuses in the saved file, one line
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding="utf-8")); print(" ".join(u["status"] or "-" for u in d["main_list"]))' "$prefs"
}
field_of_all() {  # FIELD: the values of that field of every unit, one line
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding="utf-8")); print(" ".join(u[sys.argv[2]] or "-" for u in d["main_list"]))' "$prefs" "$1"
}
wait_for() {  # SECONDS COMMAND...: until the command succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}
all_say() { [ "$(statuses)" = "$1 $1 $1 $1 $1" ]; }

start_program() {
  (cd "$(dirname "$program")" && exec wine "$(basename "$program")") > "$work/program.log" 2>&1 &
  app=$!
  pids+=($app)
  window=""
  for _ in $(seq 600); do
    window=$(xdotool search --name '^Quorvel Updater v0\.0\.5$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || fail "no window titled 'Quorvel Updater v0.0.5' appeared: $(cat "$work/program.log")"
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  # The first readings of the monitors (WMI answers slowly under Wine) and the
  # server's start.
  sleep 10
}

close_program() {
  wmctrl -i -c "$(printf '0x%08x' "$window")"
  t_close=$SECONDS
  for _ in $(seq 750); do kill -0 "$app" 2>/dev/null || break; sleep 0.2; done
  step "the program ended $((SECONDS - t_close)) s after the close"
  kill -0 "$app" 2>/dev/null && fail "the program did not end after the window manager closed its window"
  wait "$app" || true
}

# Selects the five rows and chooses the unit menu's item at that position (1-based),
# by keyboard as far as the menu: a click into the unit list gives it the focus (the
# list lies between the boxes at the top, about 170 pixels, and the log box and its
# button at the bottom, about 260), Home and Shift+End select every row, and
# Shift+F10 opens the menu.
choose_from_menu() {
  local item=$1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local list_y=$(( (170 + HEIGHT - 260) / 2 ))
  [ "$list_y" -gt 170 ] || list_y=$((HEIGHT / 2))
  xdotool mousemove --window "$window" $((WIDTH / 2)) "$list_y" click 1
  sleep 0.3
  xdotool key Home
  xdotool key shift+End
  sleep 0.3
  xdotool key shift+F10
  sleep 0.8
  import -window root "$artifacts/windows_smoke_menu_$item.png"
  # The menu opens with its corner at the pointer; Wine's menu takes no keys sent
  # this way, so its item is clicked (items about 17 pixels apart, the first one's
  # middle 11 pixels down).
  xdotool mousemove_relative -- 40 $((11 + 17 * (item - 1))) click 1
}

step "first start"
start_program
import -window root "$artifacts/windows_smoke_started.png"

step "Get Unit Information"
choose_from_menu 1
wait_for 90 all_say Success || fail "the queries did not all succeed: $(statuses)"
[ "$(field_of_all firmware)" = "v2.4.15 v2.4.15 v2.4.15 v2.4.15 v2.4.15" ] || fail "firmware: $(field_of_all firmware)"

step "Update Firmware"
queried_at=$(field_of_all last_update)
# Each job stamps its unit's time when it ends: every time must change, and every
# status end as "Success" again.
updated() { all_say Success && [ -z "$(comm -12 <(tr ' ' '\n' <<< "$queried_at" | sort) <(field_of_all last_update | tr ' ' '\n' | sort))" ]; }
choose_from_menu 2
# The panels (on loopback) lie outside the subnet of the chosen PC address, so the
# pre-flight check lists them: they are queued anyway, as a user would for a dry run.
box=""
for _ in $(seq 150); do
  box=$(xdotool search --name '^Check Before Updating$' 2>/dev/null | head -n1 || true)
  [ -n "$box" ] && break
  sleep 0.2
done
[ -n "$box" ] || fail "the pre-flight check did not list the panels outside the address's subnet"
sleep 0.5
import -window root "$artifacts/windows_smoke_preflight.png"
# "Leave Out" has the focus; the button before it is "Queue Anyway".
xdotool key shift+Tab
sleep 0.3
xdotool key Return
wait_for 300 updated || fail "the updates did not all succeed: $(statuses) / $(field_of_all last_update)"
import -window root "$artifacts/windows_smoke.png"

step "close through the window manager"
close_program
all_say Success || fail "statuses after close: $(statuses)"
[ "$(field_of_all firmware)" = "v2.4.15 v2.4.15 v2.4.15 v2.4.15 v2.4.15" ] || fail "firmware after close: $(field_of_all firmware)"
ls "$storage" | grep -q unreadable && fail "the file was found unreadable"

step "second start from the saved file"
start_program
import -window root "$artifacts/windows_smoke_restarted.png"
ls "$storage" | grep -q unreadable && fail "the saved file did not load"
close_program
# A start lists the saved units with their statuses cleared and their other fields
# as saved; the close writes them so.
[ "$(statuses)" = "- - - - -" ] || fail "statuses after the second run: $(statuses)"
[ "$(field_of_all firmware)" = "v2.4.15 v2.4.15 v2.4.15 v2.4.15 v2.4.15" ] || fail "firmware after the second run: $(field_of_all firmware)"

step "the panels' record"
kill -INT "$sim"
wait "$sim" || true
grep '^download' "$work/panels.log" || true
for i in 2 3 4 5 6; do
  grep -q "^download 127.0.1.$i http://[0-9.]*:[0-9]*/quorvel-fw.kit $((6 * 1024 * 1024 + 4321)) bytes complete sha256 $kit_sha\$" \
    "$work/panels.log" || fail "127.0.1.$i did not receive the kit whole"
done
echo "smoke run passed: 5 panels queried and updated by the Windows program"
