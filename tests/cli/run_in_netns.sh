#!/bin/sh
# Runs the command line's suite in a network namespace of its own (only its
# loopback, brought up here): the simulated panels listen on port 22 of 127.0.0.x
# there, apart from the machine's own services. Exit 77 (ctest: skipped) when the
# namespace cannot be made.
exe="$1"
shift
if [ "$(id -u)" != 0 ]; then
    echo "test_cli skipped: it must run as root to create its network namespace (CI runs as root)"
    exit 77
fi
if ! command -v unshare >/dev/null 2>&1 || ! unshare --net true 2>/dev/null; then
    echo "test_cli skipped: unshare --net is not available here"
    exit 77
fi
export QV_CLI_NETNS=1
exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$exe" "$@"
