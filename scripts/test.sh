#!/usr/bin/env bash
# Usage:
#   scripts/test.sh [ctest arguments...]
#     Builds the test tree (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer)
#     and runs every test, fuzz runs included; then builds the thread-check tree
#     (clang 14, ThreadSanitizer) and runs the threaded tests (labels core, store,
#     runtime, security, beans, bridges, nls, applogic, web and conn; not ldap) in it;
#     last it builds the benchmark tree (build/bench), which runs nothing.
#     Arguments go to the first ctest run.
#
#   scripts/test.sh --repeat N (--label L | --regex R) [--tree test|tsan|gcc] [-j J] [--no-build]
#                   [ctest arguments...]
#     Builds one tree (default: test; --no-build: as it is) and runs the tests
#     of label L (or whose names match the regular expression R) N times, as N
#     whole ctest runs (fixtures start and stop in each), then lists run by run
#     the tests that failed.  -j J runs J tests at a time (default: the tree's
#     test preset, 8); tests are meant to pass at -j16 on a loaded machine.
#     Further arguments go to ctest.  Example:
#     scripts/test.sh --repeat 20 --label core -j16
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; }

die() { echo "test.sh: $*; see scripts/test.sh --help" >&2; exit 2; }
count() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }

repeat=""
label=""
regex=""
tree="test"
jobs=""
build=1
if [[ ${1:-} == "--repeat" || ${1:-} == "-h" || ${1:-} == "--help" ]]; then
  while [[ $# -gt 0 ]]; do
    case "$1" in
      -h | --help) usage; exit 0 ;;
      --no-build) build=0; shift; continue ;;
      -j?*) jobs="${1#-j}"; shift; continue ;;
      --repeat | --label | --regex | --tree | -j) [[ $# -ge 2 ]] || die "$1 needs a value" ;;
      *) break ;;
    esac
    case "$1" in
      --repeat) repeat="$2" ;;
      --label) label="$2" ;;
      --regex) regex="$2" ;;
      --tree) tree="$2" ;;
      -j) jobs="$2" ;;
    esac
    shift 2
  done
  count "$repeat" || die "--repeat needs a count of at least 1"
  [[ -n $label$regex && ( -z $label || -z $regex ) ]] || die "--repeat needs exactly one of --label and --regex"
  [[ $tree == "test" || $tree == "tsan" || $tree == "gcc" ]] || die "--tree is test, tsan or gcc"
  [[ -z $jobs ]] || count "$jobs" || die "-j needs a count of at least 1"
  if [[ $build -eq 1 ]]; then
    scripts/setup.sh test  # both trees need the same packages
    cmake --preset "$tree" >/dev/null
    cmake --build --preset "$tree"
  fi
  args=(--preset "$tree")
  if [[ -n $label ]]; then args+=(-L "$label"); else args+=(-R "$regex"); fi
  if [[ -n $jobs ]]; then args+=(-j "$jobs"); fi
  # Whole runs one after another, not ctest's --repeat: that repeats a
  # fixture's start and stop tests in place, and a second stop finds
  # nothing running.
  failed=()
  for ((run = 1; run <= repeat; run++)); do
    echo "=== run $run of $repeat"
    if ! ctest "${args[@]}" "$@"; then
      failed+=("run $run: $(sed 's/^[0-9]*://' "build/$tree/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')")
    fi
  done
  if [[ ${#failed[@]} -gt 0 ]]; then
    echo "=== failed in ${#failed[@]} of $repeat runs:"
    printf '%s\n' "${failed[@]}"
    exit 1
  fi
  echo "=== all $repeat runs passed"
  exit 0
fi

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
