#!/usr/bin/env bash
# Runs the Windows build's CTest suites in the fresh network and mount namespaces that
# scripts/test_windows.sh starts it in (unshare --net --mount): makes the namespace's
# adapters and name server setting, one Xvfb display and a fresh Wine prefix whose
# services start before CTest.
# Usage: in_namespace.sh SOURCE_DIR BUILD_DIR WORK_DIR [ctest arguments]
set -euo pipefail
root=$1 build=$2 work=$3
shift 3
# IPv6 off, so each adapter offers exactly the addresses given here.
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip link set lo up
# No name server answers in here. Wine's WMI looks up a name for every adapter's
# addresses and DNS servers (Windows does not), and a server that is not there would
# make each adapter reading wait for its time-outs: a lookup is refused at once instead.
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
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
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")

# A fresh prefix per run; Wine's services start once, before CTest, so that they do
# not hold its output pipes open.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
mkdir -p "$WINEPREFIX"
wineserver -p
t=$SECONDS
wine wineboot --init > "$work/wineboot.log" 2>&1
echo "Wine prefix ready in $((SECONDS - t)) s"

export QV_PEERS_DIR=$work/peers QV_PANEL_SIM=$root/build/tools/panel_sim/panel_sim
mkdir -p "$QV_PEERS_DIR"
status=0
(cd "$build" && ctest --output-on-failure "$@") || status=$?

wineserver -k || true
kill $xvfb 2>/dev/null || true
exit $status
