#!/usr/bin/env bash
# Builds and starts Quorvel Updater.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exec build/src/gui/quorvel_updater
