#!/usr/bin/env bash
# Builds the test tree (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test, fuzz runs included; then builds the thread-check tree
# (clang 14, ThreadSanitizer) and runs the threaded tests (labels core, store,
# runtime, security, beans, bridges, nls, applogic, web and conn; not ldap) in it;
# last it builds the benchmark tree (build/bench), which runs nothing.
# Arguments go to the first ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
cmake --preset test >/dev/null
cmake --build --preset test
ctest --preset test "$@"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
# The benchmarks are compiled and linked here so that they cannot rot; none runs.
scripts/setup.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench
