#!/bin/sh
# Checks every C++ file of the project against .clang-format; prints what
# differs and fails when anything does. Usage: check-format.sh [CLANG_FORMAT]
set -eu
cd "$(dirname "$0")/.."
find core wire verify common translator tools \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 |
  xargs -0 "${1:-clang-format}" --dry-run -Werror
