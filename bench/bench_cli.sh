#!/bin/sh
# Runs the command-line benchmark as root in a network namespace of its own (only
# its loopback, brought up here): the simulated panels take port 22 of 127.0.x.y.
#   bench/bench_cli.sh build/bench/bench_cli [PANELS] [KIT_MIB] [WAVE]
exe="$1"
shift
if [ "$(id -u)" != 0 ]; then echo "bench_cli needs root (network namespace, port 22)"; exit 1; fi
exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$exe" "$@"
