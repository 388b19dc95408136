#!/usr/bin/env bash
# Builds the benchmarks in their own tree (build/bench: default compiler,
# -O2) and runs them, each in interleaved order.  Extra arguments go to every
# benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench
for b in build/bench/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_enable_random_interleaving=true "$@"
done
