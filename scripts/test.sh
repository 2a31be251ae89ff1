#!/usr/bin/env bash
# Builds the project and runs every test suite (GUI suites under their own Xvfb), then
# again under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
../scripts/test_sanitizers.sh
../scripts/test_fuzz.sh  # every parser of outside input, 30 s each over its corpus
(cd .. && scripts/test_windows.sh)  # the Windows build under Wine
