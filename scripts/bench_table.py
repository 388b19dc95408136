#!/usr/bin/env python3
"""Prints the ratio table of scripts/bench.sh.

Usage: bench_table.py GOALS RESULTS_DIR [PROGRAM...]

RESULTS_DIR holds PROGRAM.RUN.json (Google Benchmark's JSON output, one file
per run of a program) and PROGRAM.instr.json ({"benchmark name": instructions
per iteration}, written by --instructions).  Each ratio is taken within one
run, from both sides measured in that run; the table shows the median over
the runs and their range.  Only the programs named are shown (all without
names).
"""
import glob
import json
import os
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_goals(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            program, ours, peer, goal, metric = line.split()
            rows.append((program, ours, peer, goal, metric))
    return rows


def load_runs(results, program):
    """One dict per run: benchmark name -> {metric: value}."""
    runs = []
    for path in sorted(glob.glob(os.path.join(results, program + ".[0-9]*.json"))):
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        seen = {}
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            scale = UNIT_NS.get(b.get("time_unit", "ns"), 1.0)
            values = {"time": b["real_time"] * scale, "cpu": b["cpu_time"] * scale}
            for k, v in b.items():
                if isinstance(v, (int, float)) and k not in values:
                    values[k] = float(v)
            seen.setdefault(b["name"], []).append(values)
        # Repetitions within a run: the median of each metric.
        merged = {}
        for name, reps in seen.items():
            merged[name] = {k: statistics.median(r[k] for r in reps if k in r) for k in reps[0]}
        runs.append(merged)
    return runs


def load_instr(results, program):
    path = os.path.join(results, program + ".instr.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def fmt(x):
    if abs(x) >= 100:
        return "%.0f" % x
    return "%.2f" % x


def main():
    goals_path, results = sys.argv[1], sys.argv[2]
    wanted = set(sys.argv[3:])
    rows = [r for r in load_goals(goals_path) if not wanted or r[0] in wanted]
    cache = {}
    out = []
    short = 0
    for program, ours, peer, goal, metric in rows:
        diff = goal.startswith("+")
        at_least = goal.startswith(">=")
        absolute = peer == "-"
        values = []
        if metric == "instr":
            instr = load_instr(results, program)
            if instr is not None and ours in instr and (absolute or peer in instr):
                if absolute:
                    values.append(instr[ours])
                else:
                    values.append(instr[ours] - instr[peer] if diff else instr[ours] / instr[peer])
            unit = "instr"
        else:
            if program not in cache:
                cache[program] = load_runs(results, program)
            for run in cache[program]:
                a = run.get(ours, {}).get(metric)
                b = None if absolute else run.get(peer, {}).get(metric)
                if a is None or (not absolute and (b is None or (b == 0 and not diff))):
                    continue
                values.append(a if absolute else (a - b if diff else a / b))
            unit = metric
        if not values:
            figure, verdict = ("needs --instructions" if metric == "instr" else "not run"), "-"
        else:
            med = statistics.median(values)
            figure = fmt(med) + ("" if diff or absolute else "x")
            if len(values) > 1:
                figure += " [%s-%s]" % (fmt(min(values)), fmt(max(values)))
            if goal == "-":
                verdict = "-"
            else:
                limit = float(goal.lstrip("+>="))
                verdict = "holds" if (med >= limit if at_least else med <= limit) else "short"
                short += verdict == "short"
        if goal == "-":
            shown_goal = goal
        elif absolute:
            shown_goal = ("" if at_least else "<=") + goal + " " + unit
        elif diff:
            shown_goal = "<=" + goal + " " + unit
        elif at_least:
            shown_goal = goal + "x"
        else:
            shown_goal = "<=" + goal + "x"
        out.append((program, ours, peer, unit, figure, shown_goal, verdict))
    head = ("program", "ours", "peer", "metric", "ours/peer", "goal", "verdict")
    widths = [max(len(r[i]) for r in out + [head]) for i in range(len(head))]
    print()
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for r in out:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    held = sum(1 for r in out if r[6] == "holds")
    print("\n%d goals hold, %d short; a figure is ours / peer (ours - peer for a +N goal, ours alone "
          "where the peer is -), the median of the runs with their range." % (held, short))


if __name__ == "__main__":
    main()
