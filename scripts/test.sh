#!/usr/bin/env bash
# Builds and runs every test: the optimised build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the fuzz targets over their seed corpora,
# and the tests of the threaded parts under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

for kind in release asan fuzz tsan; do
  echo "=== $kind build ===" >&2
  scripts/setup.sh "$kind"
  only=()
  [ "$kind" = tsan ] && only=(-L threaded)  # the tsan tree builds nothing else
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" \
    ctest --test-dir "build/$kind" "${only[@]}" --output-on-failure -j "$jobs" --timeout 300
done
