#!/bin/sh
# Runs the fleet benchmark as root in a network namespace of its own (only its
# loopback, brought up here) on an Xvfb display:
#   bench/run_fleet.sh build/bench/bench_fleet [panels] [kit MiB]
exe="$1"
shift
if [ "$(id -u)" != 0 ]; then echo "bench_fleet needs root (network namespace, port 22)"; exit 1; fi
exec unshare --net sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"' \
    "$exe" "$@"
