#!/usr/bin/env bash
# Configures and builds the project in ./build (installs what is missing first).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Compilations are cached per machine (keyed by content, paths taken relative to the
# clone), so a fresh clone of an unchanged tree builds in a fraction of the time.
launcher=()
if command -v ccache >/dev/null; then
  ccache --max-size=8G >/dev/null
  cached="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$cached" -DCMAKE_CXX_COMPILER_LAUNCHER="$cached")
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build build -j"$(nproc)"
