#!/usr/bin/env bash
# Builds the test tree (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test, fuzz runs included.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
cmake --preset test >/dev/null
cmake --build --preset test
ctest --preset test "$@"
