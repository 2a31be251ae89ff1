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

# Everything below runs in a network namespace of its own, with a mount namespace
# for its own name server setting.
unshare --net --mount tests/windows/in_namespace.sh "$root" "$root/build-windows" "$work" "$@"
