#!/usr/bin/env bash
# A second start on a settings folder that another program holds: the program says
# so in one line and ends with status 2, and writes nothing into the folder. The
# holder is another process (as the running window is), holding the same record
# lock; with no display the program cannot show its box, so the console line and
# the status are what is checked.
#
# Usage: second_start.sh PROGRAM
set -euo pipefail
program=$1
work=$(mktemp -d)
holder=
cleanup() { [ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
folder="$work/Quorvel Updater"
mkdir -p "$folder"

python3 - "$folder/Quorvel_Updater.lock" "$work/held" <<'PY' &
import fcntl, sys, time
lock = open(sys.argv[1], "a+")
fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
open(sys.argv[2], "w").close()
time.sleep(120)
PY
holder=$!
for _ in $(seq 100); do [ -e "$work/held" ] && break; sleep 0.05; done
[ -e "$work/held" ] || { echo "FAIL: the holder did not take the lock"; exit 1; }

status=0
env -u DISPLAY -u WAYLAND_DISPLAY APPDATA="$work" timeout 60 "$program" >"$work/out" 2>"$work/err" || status=$?
fail=0
if [ "$status" -ne 2 ]; then echo "FAIL: exit status $status, expected 2"; fail=1; fi
expected="Quorvel Updater is already running on the settings folder '$folder'"
if ! grep -qxF "$expected" "$work/err"; then
  echo "FAIL: the console did not say: $expected"; echo "--- it said:"; cat "$work/err"; fail=1
fi
left=$(cd "$folder" && ls -A)
if [ "$left" != "Quorvel_Updater.lock" ]; then echo "FAIL: the folder holds: $left"; fail=1; fi
[ "$fail" -eq 0 ] && echo "second start refused with status 2, nothing written"
exit "$fail"
