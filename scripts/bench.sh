#!/usr/bin/env bash
# Builds the benchmarks in their own tree (build/bench: default compiler,
# -O2), runs them, each in interleaved order, and ends with one table: every
# ratio of bench/goals.txt against its goal, "holds" or "short".
#
# Usage: scripts/bench.sh [--runs N] [--instructions] [NAME...] [--benchmark_...]
#   NAME            run only these programs (bench_NAME), e.g. vallist context
#   --runs N        run each program N times; the table gives the median ratio
#                   and the range (default 1)
#   --instructions  also count instructions per iteration with callgrind for
#                   the table's "instr" lines (load-independent figures)
# Other arguments starting with "-" go to every benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=1
instructions=0
names=()
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=${2:?--runs needs a number}; shift ;;
    --runs=*) runs=${1#--runs=} ;;
    --instructions) instructions=1 ;;
    -*) extra+=("$1") ;;
    *) names+=("$1") ;;
  esac
  shift
done
case "$runs" in ''|*[!0-9]*|0) echo "bench.sh: --runs takes a positive number" >&2; exit 2 ;; esac

scripts/setup.sh bench
cmake --preset bench >/dev/null
if [ ${#names[@]} -eq 0 ]; then
  cmake --build --preset bench
else
  targets=()
  for n in "${names[@]}"; do targets+=("bench_$n"); done
  cmake --build build/bench --target "${targets[@]}"
fi

programs=()
if [ ${#names[@]} -eq 0 ]; then
  for b in build/bench/bin/bench_*; do [ -x "$b" ] && programs+=("$(basename "$b")"); done
else
  for n in "${names[@]}"; do
    [ -x "build/bench/bin/bench_$n" ] || { echo "bench.sh: no benchmark program bench_$n" >&2; exit 2; }
    programs+=("bench_$n")
  done
fi

results=$(mktemp -d /tmp/tqbench.XXXXXX)
trap 'rm -rf "$results"' EXIT
status=0
for b in "${programs[@]}"; do
  for r in $(seq 1 "$runs"); do
    if [ "$runs" -gt 1 ]; then echo "== $b (run $r of $runs)"; else echo "== $b"; fi
    if ! "build/bench/bin/$b" --benchmark_enable_random_interleaving=true \
        --benchmark_out="$results/${b#bench_}.$r.json" --benchmark_out_format=json ${extra[@]+"${extra[@]}"}; then
      echo "bench.sh: $b failed" >&2
      status=1
    fi
  done
done

# Instructions per iteration of one benchmark: callgrind counts from the
# start of each timed loop to its end (costs zeroed when the loop starts,
# dumped when it ends); the last dump is the run whose iteration count the
# benchmark reports.
count_instructions() {  # program name -> prints the count
  local prog=$1 name=$2 dir
  dir=$(mktemp -d "$results/cg.XXXXXX")
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" \
    --zero-before='benchmark::State::StartKeepRunning*' \
    --dump-before='benchmark::State::FinishKeepRunning*' \
    "build/bench/bin/$prog" --benchmark_filter="^$name\$" --benchmark_min_time=0.2 \
    --benchmark_out="$dir/out.json" --benchmark_out_format=json >/dev/null 2>"$dir/log" || return 1
  python3 - "$dir" <<'PY'
import glob, json, re, sys
d = sys.argv[1]
dumps = sorted(glob.glob(d + "/cg.out.*"), key=lambda p: int(p.rsplit(".", 1)[1]))
with open(d + "/out.json") as f:
    iters = [b["iterations"] for b in json.load(f)["benchmarks"] if b.get("run_type") == "iteration"]
total = None
for line in open(dumps[-1]):
    m = re.match(r"summary:\s+(\d+)", line)
    if m:
        total = int(m.group(1))
print(total / iters[-1])
PY
}

if [ "$instructions" = 1 ]; then
  command -v valgrind >/dev/null || { echo "bench.sh: --instructions needs valgrind" >&2; exit 2; }
  for b in "${programs[@]}"; do
    p=${b#bench_}
    mapfile -t wanted < <(awk -v p="$p" '$1 == p && $5 == "instr" { print $2; print $3 }' bench/goals.txt | sort -u)
    [ ${#wanted[@]} -gt 0 ] || continue
    echo "== $b: instructions per iteration (callgrind)"
    json="{"
    for n in "${wanted[@]}"; do
      if c=$(count_instructions "$b" "$n"); then
        printf '   %-40s %12.0f\n' "$n" "$c"
        json+="\"$n\": $c,"
      else
        echo "   $n: callgrind failed" >&2
        status=1
      fi
    done
    echo "${json%,}}" >"$results/$p.instr.json"
  done
fi

echo
echo "load: $(uptime)"
short_names=()
for b in "${programs[@]}"; do short_names+=("${b#bench_}"); done
python3 scripts/bench_table.py bench/goals.txt "$results" "${short_names[@]}"
exit $status
