#!/bin/sh
# Runs the end-to-end suite as CI does: as root, in a network namespace of its own
# (only its loopback, brought up here), on an Xvfb display. The simulated panels
# listen on port 22 of 127.0.0.x inside it, apart from the machine's own services.
# Exit 77 (ctest: skipped) when the namespace cannot be made.
exe="$1"
shift
if [ "$(id -u)" != 0 ]; then
    echo "e2e_fleet skipped: it must run as root to create its network namespace (CI runs as root)"
    exit 77
fi
if ! command -v unshare >/dev/null 2>&1 || ! unshare --net true 2>/dev/null; then
    echo "e2e_fleet skipped: unshare --net is not available here"
    exit 77
fi
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "e2e_fleet skipped: xvfb-run is missing"
    exit 77
fi
export QV_E2E_NETNS=1
exec unshare --net sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"' \
    "$exe" "$@"
