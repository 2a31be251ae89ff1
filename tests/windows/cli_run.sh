#!/usr/bin/env bash
# quorvel-cli.exe under Wine, in the network namespace of scripts/test_windows.sh:
# three simulated panels (127.0.2.2-4, port 22) on Linux, a kit in a folder named
# "Prüfung Ω", a settings folder of its own. With the namespace's two adapter
# addresses and none saved or given, an update is refused and names them; a query
# over a range gives a JSON report; an update over a CSV list from the first adapter's
# address sends the kit, which each panel must have received byte for byte.
# Usage: cli_run.sh QUORVEL-CLI.exe
set -euo pipefail
cli=$1
: "${WINEPREFIX:?}" "${QV_PANEL_SIM:?}"
work=$(mktemp -d /tmp/qv-cli-wine.XXXXXX)
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "[cli $(date +%H:%M:%S)] $*"; }
win() { winepath -w "$1" 2>/dev/null; }

"$QV_PANEL_SIM" --first 127.0.2.2 --count 3 --password cli-wine > "$work/panels.log" 2>&1 &
sim=$!
for _ in $(seq 300); do grep -q '^ready' "$work/panels.log" && break; sleep 0.1; done
grep -q '^ready' "$work/panels.log" || fail "the panel simulator did not start: $(cat "$work/panels.log")"

kit_dir="$work/Prüfung Ω"
mkdir -p "$kit_dir" "$work/settings"
head -c $((1024 * 1024 + 17)) /dev/urandom > "$kit_dir/site v2.5.0.kit"
kit_sha=$(sha256sum "$kit_dir/site v2.5.0.kit" | cut -d' ' -f1)
printf '127.0.2.2\r\n127.0.2.3\r\n127.0.2.4\r\n' > "$kit_dir/units.csv"
export QUORVEL_PANEL_PASSWORD=cli-wine
settings=$(win "$work/settings")

step "an update with several PC addresses and none chosen"
status=0
wine "$cli" update --kit "$(win "$kit_dir/site v2.5.0.kit")" --range 127.0.2.2-127.0.2.4 \
  --settings-folder "$settings" > "$work/ambiguous.out" 2> "$work/ambiguous.err" || status=$?
[ "$status" = 2 ] || fail "status $status, not 2: $(cat "$work/ambiguous.err")"
grep -q 'several addresses (10.199.0.5, 10.199.1.7)' "$work/ambiguous.err" ||
  fail "the addresses are not named: $(cat "$work/ambiguous.err")"
[ ! -s "$work/ambiguous.out" ] || fail "a report was written: $(cat "$work/ambiguous.out")"

step "query"
wine "$cli" query --range 127.0.2.2-127.0.2.4 --settings-folder "$settings" --format json \
  --report "$(win "$kit_dir/query.json")" 2> "$work/query.err" || fail "query: $(cat "$work/query.err")"
python3 - "$kit_dir/query.json" <<'PY' || fail "query report: $(cat "$kit_dir/query.json")"
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
assert d["exit_status"] == 0 and d["run"]["succeeded"] == 3, d["run"]
assert [u["ip_address"] for u in d["units"]] == ["127.0.2.2", "127.0.2.3", "127.0.2.4"]
assert all(u["firmware"] == "v2.4.15" and u["result"] == "succeeded" for u in d["units"]), d["units"]
PY

step "update"
# The panels lie outside the first adapter's subnet; they reach it inside the namespace.
wine "$cli" update --kit "$(win "$kit_dir/site v2.5.0.kit")" --units "$(win "$kit_dir/units.csv")" \
  --pc-address 10.199.0.5 --other-subnets --wave-size 2 --settings-folder "$settings" \
  > "$work/update.csv" 2> "$work/update.err" || fail "update: $(cat "$work/update.err")"
tr -d '\r' < "$work/update.csv"
[ "$(grep -c ',Success,' "$work/update.csv")" = 3 ] || fail "the CSV report: $(cat "$work/update.csv")"
grep -q 'Wave 2 of 2: 1 units' "$work/update.err" || fail "no second wave: $(cat "$work/update.err")"
[ -s "$work/settings/known_panel_keys" ] || fail "the panels' keys were not kept"
[ ! -e "$work/settings/Quorvel_Updater.pkl" ] || fail "a run over its own units saved a list"

kill -INT "$sim"
wait "$sim" || true
sim=""
for i in 2 3 4; do
  grep -q "^download 127.0.2.$i http://10.199.0.5:[0-9]*/site%20v2.5.0.kit $((1024 * 1024 + 17)) bytes complete sha256 $kit_sha\$" \
    "$work/panels.log" || fail "127.0.2.$i did not receive the kit whole: $(grep '^download' "$work/panels.log")"
done
echo "command line under Wine passed: refused without a PC address, 3 panels queried and updated"
