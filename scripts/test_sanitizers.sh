#!/usr/bin/env bash
# Builds the test suites under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan) and under ThreadSanitizer (build-tsan) and runs them, so that a new
# overflow, use after free, undefined operation or data race fails the test command.
# Reports from inside the toolkit's own libraries (GLib, GTK, fontconfig, ...) are
# suppressed by the files in sanitizers/; reports in our code never are.
#
# Usage: scripts/test_sanitizers.sh [asan|tsan]...   (both when none is named)
# The benchmarks are not built here; every unit, GUI and end-to-end suite runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

source scripts/ccache_launcher.sh
supp="$PWD/sanitizers"

# Builds one sanitizer's tree and runs its suites.
run_one() {
  local name=$1 flags=$2
  local dir="build-$name"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=OFF "${launcher[@]}" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
  local t0=$SECONDS
  cmake --build "$dir" -j"$(nproc)"
  echo "== suites under $name (build: $((SECONDS - t0)) s) =="
  t0=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)")
  echo "== suites under $name: $((SECONDS - t0)) s =="
}

# A report ends the suite with a failure: ASan and UBSan stop at the first one,
# TSan exits non-zero once the suite is done.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1:history_size=4"

# GCC warns of uninitialised reads that the sanitizers' own code paths make up (in
# libstdc++'s regex, for one); the plain build keeps the warning as an error.
quiet="-Wno-maybe-uninitialized"

which=("$@")
[ ${#which[@]} -eq 0 ] && which=(asan tsan)
for w in "${which[@]}"; do
  case "$w" in
    asan) run_one asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer $quiet" ;;
    # Boost.Asio fences the handlers it runs at once on the calling thread, where
    # they order nothing between threads; TSan does not model fences, and GCC says so.
    tsan) run_one tsan "-fsanitize=thread -fno-omit-frame-pointer $quiet -Wno-tsan" ;;
    *) echo "unknown sanitizer '$w' (asan or tsan)" >&2; exit 2 ;;
  esac
done
