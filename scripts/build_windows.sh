#!/usr/bin/env bash
# Builds what users install: the Windows program quorvel_updater.exe (static, in
# build-windows/src/gui), its installer Quorvel_Updater-0.0.5-setup.exe (NSIS) and the
# Debian package (CPack, from the Linux build in ./build), and the Windows suites.
# The Windows libraries are built once per machine by scripts/windows_deps.sh.
# Extra arguments go to the Windows build's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

t0=$SECONDS
# Its progress (a line per package) is shown as it comes; the last line names the libraries.
sysroot=$(scripts/windows_deps.sh | {
  last=
  while IFS= read -r line; do printf '%s\n' "$line" >&2; last=$line; done
  printf '%s\n' "$last"
})
echo "Windows libraries: $sysroot ($((SECONDS - t0)) s)"

source scripts/ccache_launcher.sh
# The update server is given every time, so that a test build's loopback address
# (scripts/test_windows.sh sets QV_UPDATE_SERVER_URL) never stays in the cache.
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQV_WINDOWS_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=OFF "${launcher[@]}" \
  -DQV_UPDATE_SERVER_URL="${QV_UPDATE_SERVER_URL:-https://updates.quorvel.com}" "$@" >/dev/null
cmake --build build-windows -j"$(nproc)"
cmake --build build-windows --target windows_installer
echo "Windows program: build-windows/src/gui/quorvel_updater.exe"
echo "Windows installer: $(ls build-windows/Quorvel_Updater-*-setup.exe)"

# The Debian package comes from the Linux build.
if [ ! -f build/CMakeCache.txt ]; then scripts/build.sh; fi
cmake --build build -j"$(nproc)" --target quorvel_updater
(cd build && cpack -G DEB >/dev/null)
echo "Debian package: $(ls build/quorvel-updater_*.deb)"
