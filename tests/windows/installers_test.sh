#!/usr/bin/env bash
# The installers, as users meet them, on the display and in the network namespace of
# scripts/test_windows.sh.
#  Windows (under Wine): Quorvel_Updater-0.0.5-setup.exe /S installs under Program
#    Files with a Start-menu shortcut and an entry in Add/Remove Programs; the
#    installed program starts and saves its preferences at close; the uninstaller
#    (/S) removes the program, the shortcut and the entry, and keeps the preferences.
#  Linux: the Debian package installs with its dependencies declared, a desktop entry
#    and the icons; the installed program starts under Xvfb; removing it leaves nothing.
# Usage: installers_test.sh SETUP.exe PACKAGE.deb
set -euo pipefail
setup=$1 deb=$2
: "${WINEPREFIX:?}" "${DISPLAY:?}"
work=$(mktemp -d /tmp/qv-installers.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "[installers $(date +%H:%M:%S)] $*"; }
wait_gone() {  # SECONDS PATH
  for _ in $(seq $(($1 * 5))); do [ -e "$2" ] || return 0; sleep 0.2; done
  return 1
}
# Waits for a window with that exact title, closes it through the window manager and
# waits for the process to end.
run_and_close() {  # TITLE_REGEX LOG COMMAND...
  local title=$1 log=$2; shift 2
  "$@" > "$log" 2>&1 &
  local pid=$! window=""
  for _ in $(seq 600); do
    window=$(xdotool search --name "$title" 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || { kill "$pid" 2>/dev/null; fail "no window '$title': $(cat "$log")"; }
  sleep 2
  wmctrl -i -c "$(printf '0x%08x' "$window")"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$pid" 2>/dev/null && fail "the program did not end when its window was closed"
  wait "$pid" || true
}

openbox --sm-disable > "$work/openbox.log" 2>&1 &
pids+=($!)

step "Windows: silent install"
# As downloaded: a copy that Wine may start (makensis does not mark it executable).
cp "$setup" "$work/setup.exe"
chmod +x "$work/setup.exe"
wine "$work/setup.exe" /S
program_files=$(winepath -u "$(wine cmd /c 'echo %ProgramW6432%' 2>/dev/null | tr -d '\r')")
install_dir="$program_files/Quorvel Updater"
start_menu=$(winepath -u "$(wine cmd /c 'echo %ProgramData%' 2>/dev/null | tr -d '\r')")/Microsoft/Windows/Start\ Menu/Programs
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel Updater'
[ -f "$install_dir/quorvel_updater.exe" ] || fail "no program in $install_dir"
[ -f "$install_dir/icon/qvu.ico" ] || fail "no icon in $install_dir/icon"
[ -f "$install_dir/uninstall.exe" ] || fail "no uninstaller"
[ -f "$start_menu/Quorvel Updater.lnk" ] || fail "no Start-menu shortcut in $start_menu"
# The shortcut names the program, whose first icon is the program's own.
iconv -f UTF-16LE -t UTF-8 "$start_menu/Quorvel Updater.lnk" 2>/dev/null | grep -q 'quorvel_updater.exe' ||
  grep -q 'quorvel_updater.exe' "$start_menu/Quorvel Updater.lnk" || fail "the shortcut does not name the program"
wine reg query "$uninstall_key" /reg:64 > "$work/reg.txt" 2>&1 || fail "no Add/Remove Programs entry: $(cat "$work/reg.txt")"
tr -d '\r' < "$work/reg.txt"
grep -q 'DisplayName.*Quorvel Updater' "$work/reg.txt" || fail "no DisplayName"
grep -q 'UninstallString.*uninstall.exe' "$work/reg.txt" || fail "no UninstallString"
grep -q 'DisplayVersion.*0\.0\.5' "$work/reg.txt" || fail "no DisplayVersion"

step "Windows: the installed command line answers"
[ -f "$install_dir/quorvel-cli.exe" ] || fail "no quorvel-cli.exe in $install_dir"
cli_version=$(wine "$install_dir/quorvel-cli.exe" --version 2>/dev/null | tr -d '\r')
[ "$cli_version" = "quorvel-cli v0.0.5" ] || fail "quorvel-cli.exe --version said '$cli_version'"

step "Windows: the installed program starts"
appdata=$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")
prefs="$appdata/Quorvel Updater/Quorvel_Updater.pkl"
rm -f "$prefs"
run_and_close '^Quorvel Updater v0\.0\.5$' "$work/installed.log" wine "$install_dir/quorvel_updater.exe"
[ -f "$prefs" ] || fail "the installed program saved no preferences at close"
cp "$prefs" "$work/prefs.before"

step "Windows: silent uninstall"
wine "$install_dir/uninstall.exe" /S
# The uninstaller runs on from a copy of itself: wait for its work to be done.
wait_gone 60 "$install_dir" || fail "the program folder stayed: $(ls -R "$install_dir")"
wait_gone 10 "$start_menu/Quorvel Updater.lnk" || fail "the shortcut stayed"
wine reg query "$uninstall_key" /reg:64 > /dev/null 2>&1 && fail "the Add/Remove Programs entry stayed"
cmp "$prefs" "$work/prefs.before" || fail "the preferences were not kept"
echo "Windows installer: install, start, uninstall passed; preferences kept"

step "Linux: the Debian package"
dpkg-deb -f "$deb" Package Version Depends
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwxgtk3.2 libssh libcurl libssl3 libpcre2-8 libcsv; do
  grep -q "$lib" <<< "$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -c "$deb" > "$work/contents.txt"
for f in ./usr/lib/quorvel-updater/quorvel_updater ./usr/lib/quorvel-updater/icon/qvu.ico \
         ./usr/share/applications/quorvel-updater.desktop ./usr/share/icons/hicolor/256x256/apps/quorvel-updater.png \
         ./usr/bin/quorvel-updater ./usr/bin/quorvel-cli; do
  grep -q " $f\( \|$\)" "$work/contents.txt" || fail "the package lacks $f"
done
dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
[ "$(quorvel-cli --version)" = "quorvel-cli v0.0.5" ] || fail "the installed quorvel-cli does not answer"
installed=$(grep '^Exec=' /usr/share/applications/quorvel-updater.desktop | cut -d= -f2)
command -v "$installed" >/dev/null || fail "the desktop entry's program '$installed' is not on the PATH"
mkdir -p "$work/config/Quorvel Updater"
# Update checks off: nothing but loopback is reachable here anyway.
printf '%s\n' '{"format": 1, "main_list": [], "firmware_path": "", "firmware_filename": "", "check_for_updates": false,
 "qrvl_username": "dud", "qrvl_password": "", "auto_port": true, "http_port": 0, "start_ip": "", "end_ip": ""}' \
  > "$work/config/Quorvel Updater/Quorvel_Updater.pkl"
run_and_close '^Quorvel Updater v0\.0\.5$' "$work/linux.log" env XDG_CONFIG_HOME="$work/config" "$installed"
dpkg -r quorvel-updater > "$work/dpkg-r.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg-r.log")"
[ ! -e /usr/lib/quorvel-updater/quorvel_updater ] || fail "the program stayed after removal"
[ ! -e /usr/bin/quorvel-cli ] || fail "the command line stayed after removal"
echo "Debian package: install, start, removal passed"
