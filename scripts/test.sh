#!/usr/bin/env bash
# Builds and runs every test: the optimised build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the fuzz targets over their seed corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

for kind in release asan fuzz; do
  echo "=== $kind build ===" >&2
  scripts/setup.sh "$kind"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$kind" --output-on-failure -j "$jobs" --timeout 300
done
