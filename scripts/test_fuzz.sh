#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs each for a short while
# (30 s by default, all four at once) over its corpus in fuzz/corpus/<target>/, so
# that a parser that a change broke on some input fails the test command. Quiet on
# success; on a finding it prints the fuzzer's report and the input that caused it.
# The corpora in the tree are read only: new inputs go to a folder under build-fuzz.
#
# Usage: scripts/test_fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
source scripts/ccache_launcher.sh

seconds=${1:-30}
targets=(fuzz_http_request fuzz_csv_import fuzz_preferences_file fuzz_panel_console)
dir=build-fuzz
log="$dir/build.log"
mkdir -p "$dir"
if ! { CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_FUZZ=ON \
         -DQV_BUILD_GUI=OFF -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF "${launcher[@]}" &&
       cmake --build "$dir" -j4 --target "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "test_fuzz: building the fuzz targets failed" >&2
  exit 1
fi

pids=()
for t in "${targets[@]}"; do
  work="$dir/run/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  "$dir/fuzz/$t" "$work/corpus" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" >"$work/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    failed=1
    work="$dir/run/$t"
    echo "== $t found a fault; its report:" >&2
    tail -n 60 "$work/log" >&2
    for a in "$work"/artifacts/*; do
      [ -e "$a" ] && echo "the input: $a (replay: $dir/fuzz/$t $a)" >&2
    done
  fi
done
exit "$failed"
