#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  ccache                     # rebuilds of a fresh clone reuse earlier compilations
  libwxgtk3.2-dev            # windows, dialogs, list, timer
  libssh-dev                 # SSH client of the workers, SSH server of the panel simulator
  libssl-dev                 # AES, HMAC, random bytes of the password cipher
  libcurl4-openssl-dev       # update check; the simulator's download
  libpcre2-dev               # unit information patterns
  nlohmann-json3-dev         # preferences file
  libboost-dev libboost-filesystem-dev   # signals, asio, process
  libcsv-dev                 # CSV import
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth                 # a display for the GUI tests
  curl openssl iproute2      # raw requests, test certificates, test namespaces
  g++-mingw-w64-x86-64       # syntax check of the Windows-only sources
  # The Windows build and its tests (scripts/build_windows.sh, scripts/test_windows.sh):
  libz-mingw-w64-dev dpkg-dev   # zlib for Windows; apt-get source unpacks with dpkg-source
  wine wine64 nsis           # Windows programs run under Wine; the NSIS installer
  xdotool openbox wmctrl imagemagick x11-utils   # drive, close and photograph the Windows window
  nginx-light python3        # peers of the file server benchmark
  libglib2.0-dev             # the window benchmarks time the GUI thread's waits in GLib's main loop
  clang libclang-rt-14-dev   # fuzzing the parsers of outside input
  openssh-server             # a stock SSH server posing as a panel in a suite of its own
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  # The SSH server is only started privately by its suite: its own service must not
  # start (or listen on port 22 of this machine) when the package is installed.
  guard=""
  if [[ " ${missing[*]} " == *" openssh-server "* && ! -e /usr/sbin/policy-rc.d ]]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
    $SUDO chmod 755 "$guard"
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
  if [[ -n "$guard" ]]; then
    $SUDO rm -f "$guard"
    if command -v systemctl >/dev/null; then $SUDO systemctl disable ssh.service ssh.socket >/dev/null 2>&1 || true; fi
  fi
fi
