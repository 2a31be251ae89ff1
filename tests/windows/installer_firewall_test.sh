#!/usr/bin/env bash
# The installer's firewall rule, under Wine, on the display and in the network
# namespace of scripts/test_windows.sh. Wine's own netsh knows no firewall (it takes
# every command, does nothing and says nothing), so the stand-in program takes its
# place in the system folder for this test and records each command line it is given:
#  - the silent install deletes any rule of the program's name, then adds an
#    inbound TCP rule on every profile for the installed program;
#  - the installed program's firewall monitor asks netsh about a rule of the same name;
#  - the silent uninstall deletes the rule.
# What Wine cannot show: that Windows' firewall then lets panels reach the server.
# Usage: installer_firewall_test.sh SETUP.exe STAND_IN.exe
set -euo pipefail
setup=$1 stand_in=$2
: "${WINEPREFIX:?}" "${DISPLAY:?}"
work=$(mktemp -d /tmp/qv-installer-firewall.XXXXXX)
system=$(winepath -u "$(wine cmd /c 'echo %SystemRoot%' 2>/dev/null | tr -d '\r')")/system32
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/netsh.exe" ] && cp "$work/netsh.exe" "$system/netsh.exe"
  rm -f "$system"/cmdline.* "$system"/argv.* "$system/calls"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "[installer firewall $(date +%H:%M:%S)] $*"; }
# The calls of netsh so far, one a line: the arguments as netsh reads them, each
# between "|", the quotes around values dropped as netsh drops them.
calls() {
  for f in $(ls "$system"/argv.* 2>/dev/null | sort -t. -k2 -n); do printf '|'; tr '\0' '|' < "$f" | tr -d '"'; echo; done
}

rule='quorvel_updater_v0.0.5.exe'
# Wine runs its own built-in netsh whatever file lies in the system folder, unless told
# to take the file.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}netsh.exe=n"
cp "$system/netsh.exe" "$work/netsh.exe"
cp "$stand_in" "$system/netsh.exe"
rm -f "$system"/cmdline.* "$system"/argv.* "$system/calls"

step "silent install"
cp "$setup" "$work/setup.exe"
chmod +x "$work/setup.exe"
wine "$work/setup.exe" /S
program_files=$(wine cmd /c 'echo %ProgramW6432%' 2>/dev/null | tr -d '\r')
calls > "$work/install.txt"
cat "$work/install.txt"
grep -qF "|advfirewall|firewall|delete|rule|name=$rule|" "$work/install.txt" ||
  fail "the installer deleted no earlier rule named $rule"
add=$(grep -F "|advfirewall|firewall|add|rule|" "$work/install.txt" || true)
[ -n "$add" ] || fail "the installer added no firewall rule"
for part in "|name=$rule|" "|dir=in|" "|action=allow|" "|program=$program_files\\Quorvel Updater\\quorvel_updater.exe|" \
            "|protocol=TCP|" "|profile=any|" "|enable=yes|"; do
  grep -qF -- "$part" <<< "$add" || fail "the rule lacks $part: $add"
done
[ "$(grep -n '|delete|rule|' "$work/install.txt" | head -1 | cut -d: -f1)" -lt \
  "$(grep -n '|add|rule|' "$work/install.txt" | head -1 | cut -d: -f1)" ] || fail "the earlier rule is deleted after the new one is added"

step "the installed program asks about the same rule"
openbox --sm-disable > "$work/openbox.log" 2>&1 &
pids+=($!)
install_dir=$(winepath -u "$program_files")/Quorvel\ Updater
wine "$install_dir/quorvel_updater.exe" > "$work/program.log" 2>&1 &
program=$!
pids+=($program)
for _ in $(seq 300); do
  calls | grep -qF "|advfirewall|firewall|show|rule|" && break
  sleep 0.2
done
show=$(calls | grep -F "|advfirewall|firewall|show|rule|" | head -1 || true)
[ -n "$show" ] || fail "the program never asked netsh: $(cat "$work/program.log")"
grep -qF "|name=$rule|" <<< "$show" || fail "the program asks about another rule than the installer made: $show"
window=$(xdotool search --name '^Quorvel Updater v0\.0\.5$' 2>/dev/null | head -n1 || true)
for _ in $(seq 300); do
  [ -n "$window" ] && break
  sleep 0.2
  window=$(xdotool search --name '^Quorvel Updater v0\.0\.5$' 2>/dev/null | head -n1 || true)
done
[ -n "$window" ] && wmctrl -i -c "$(printf '0x%08x' "$window")"
for _ in $(seq 300); do kill -0 "$program" 2>/dev/null || break; sleep 0.2; done
kill "$program" 2>/dev/null || true

step "silent uninstall"
before=$(calls | wc -l)
wine "$install_dir/uninstall.exe" /S
for _ in $(seq 300); do
  [ "$(calls | wc -l)" -gt "$before" ] && calls | tail -n +"$((before + 1))" | grep -qF "|delete|rule|" && break
  sleep 0.2
done
calls | tail -n +"$((before + 1))" | grep -qF "|advfirewall|firewall|delete|rule|name=$rule|" ||
  fail "the uninstaller left the rule: $(calls | tail -n +"$((before + 1))")"
for _ in $(seq 300); do [ -e "$install_dir" ] || break; sleep 0.2; done
echo "Installer firewall rule: added at install for the installed program, the name the program asks about, deleted at uninstall"
