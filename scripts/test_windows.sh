#!/usr/bin/env bash
# The Windows build's tests: builds the program, its suites and the installers
# (scripts/build_windows.sh, which builds the cached Windows libraries when absent),
# then runs under Wine, in a network namespace of its own:
#   - the core suites as Windows programs (CTest, emulator tests/windows/wine_run.sh),
#     with the panel simulator and an HTTPS update server as their Linux peers;
#   - the program itself under Xvfb (tests/windows/smoke_run.sh);
#   - the NSIS installer and the Debian package (tests/windows/installers_test.sh).
# The namespace has loopback and three pairs of virtual adapters (one pair down),
# so nothing leaves it. Extra arguments go to ctest. Needs root (network namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the Windows tests need root for their network namespace; they were not run." >&2
  exit 0
fi

t0=$SECONDS
QV_UPDATE_SERVER_URL=https://127.0.0.1:9 scripts/build_windows.sh
[ -x build/tools/panel_sim/panel_sim ] || cmake --build build -j"$(nproc)" --target panel_sim
echo "Windows build: $((SECONDS - t0)) s"

work=$(mktemp -d /tmp/qv-windows-tests.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p build-windows/test-artifacts

# Everything below runs in the namespace.
export QV_WORK=$work QV_ROOT=$root
unshare --net bash -euo pipefail -c '
# IPv6 off, so each adapter offers exactly the addresses given here.
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip link set lo up
# Two adapters with addresses (one with a default gateway), their peers without any,
# and a pair that is down: Windows (Wine) lists every one of them as IP-enabled.
ip link add qvlan0 type veth peer name qvlan0p
ip link set qvlan0 address 02:51:56:00:00:05
ip addr add 10.199.0.5/24 dev qvlan0
ip link set qvlan0p up
ip link set qvlan0 up
ip route add default via 10.199.0.1 dev qvlan0
ip link add qvlan1 type veth peer name qvlan1p
ip addr add 10.199.1.7/16 dev qvlan1
ip link set qvlan1p up
ip link set qvlan1 up
ip link add qvdown0 type veth peer name qvdown0p
export QV_EXPECT_ADAPTERS="10.199.0.5 255.255.255.0 10.199.0.255 10.199.0.1;10.199.1.7 255.255.0.0 10.199.255.255 -"

# One display for every Windows program of the run: Wine binds its desktop to it at boot.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$QV_WORK/display" > "$QV_WORK/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$QV_WORK/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$QV_WORK/display")

# A fresh prefix per run; Wine'"'"'s services start once, before CTest, so that they do
# not hold its output pipes open.
export WINEPREFIX=$QV_WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
mkdir -p "$WINEPREFIX"
wineserver -p
t=$SECONDS
wine wineboot --init > "$QV_WORK/wineboot.log" 2>&1
echo "Wine prefix ready in $((SECONDS - t)) s"

export QV_PEERS_DIR=$QV_WORK/peers QV_PANEL_SIM=$QV_ROOT/build/tools/panel_sim/panel_sim
mkdir -p "$QV_PEERS_DIR"
status=0
(cd "$QV_ROOT/build-windows" && ctest --output-on-failure "$@") || status=$?

wineserver -k || true
kill $xvfb 2>/dev/null || true
exit $status
' qv-windows-tests "$@"
