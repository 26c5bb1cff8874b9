#!/usr/bin/env bash
# Runs every benchmark program of two builds in interleaved order and prints, per benchmark,
# the median time of each build, their ratio (new / old), and a flag where the new build is
# more than 5% slower.
#
#   bash scripts/bench_compare.sh OLD_BUILD NEW_BUILD [rounds]
#
# OLD_BUILD and NEW_BUILD are build folders (e.g. build/release of two worktrees, configured
# with -DONDREL_BENCH=ON and built whole: some benchmarks run or read the router program,
# cmd/router/router); their bench/bench_* programs are run.
# Each round runs every program once per build, one build right after the other: the order
# alternates from one run to the next (old new, new old, old new, ...) and, for each program,
# from one round to the next, so that a drift of the machine's speed falls on both builds
# alike. Rounds default to 2; an even number gives each program both orders equally often.
#
# Every run is pinned with taskset to one core (the last one this shell may use, or BENCH_CPU)
# when taskset is there; the threads of a benchmark that has several share it. Each run makes BENCH_REPETITIONS repetitions (default 1) of each
# benchmark with --benchmark_min_time=BENCH_MIN_TIME seconds (default 0.2; a benchmark that
# sets its own minimum time or iteration count keeps it). A round takes about 16 minutes, so
# the defaults take about half an hour; more rounds interleave better than more repetitions
# for the same time. To look closer at a few benchmarks, rerun their programs alone with more
# rounds (BENCH_PROGRAMS below).
# BENCH_PROGRAMS, a regular expression, keeps only the programs whose name matches (e.g.
# 'streaming|http_proxy').
# BENCH_OUT names the folder for the JSON of every run (default: a new folder under /tmp);
# it is kept, and the table can be printed again from it with
#   bash scripts/bench_compare.sh --table BENCH_OUT
#
# The time compared is the one each benchmark reports: the wall-clock time for those marked
# /real_time, the CPU time for the others. The median is over every repetition of every
# round. "spread" is the wider of the two builds' interquartile range (with fewer than 4
# samples, the range) over the median: a ratio within it is not told apart from noise by these
# runs. "slower" counts the rounds whose own medians had a ratio above 1.05. The summary gives
# the median ratio of all benchmarks compared: away from 1, one build ran at worse times (or
# the change touches everything). Below the table, the counters of each benchmark whose name
# holds "ratio" (its comparison with a reference in the same run) are shown per build.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

aggregate() {
  python3 - "$1" <<'PY'
import json, pathlib, statistics, sys

out = pathlib.Path(sys.argv[1])
# samples[(side, name)] = [(round, time, unit)], counters[(side, name, counter)] = [value]
samples, counters, errors = {}, {}, {}
std_keys = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
            "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
            "time_unit", "error_occurred", "error_message", "aggregate_name", "aggregate_unit",
            "label"}
for err in sorted(out.glob("*.err")):
    side, program, rnd = err.stem.split(".")
    try:
        data = json.loads(err.with_suffix(".json").read_text())
    except (ValueError, OSError):
        last = (err.read_text(errors="replace").strip().splitlines() or ["no output"])[-1]
        errors[(side, "%s (round %s)" % (program, rnd))] = "no results: " + last[:100]
        continue
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        name = b["run_name"]
        if b.get("error_occurred"):
            errors[(side, name)] = b.get("error_message", "error")
            continue
        t = b["real_time"] if name.endswith("/real_time") else b["cpu_time"]
        samples.setdefault((side, name), []).append((int(rnd), t, b["time_unit"]))
        for k, v in b.items():
            if k not in std_keys and "ratio" in k and isinstance(v, (int, float)):
                counters.setdefault((side, name, k), []).append(v)

def num(v):
    return "%.0f" % v if v >= 1000 else "%.4g" % v

def med(xs):
    return statistics.median(xs)

def spread(xs):
    if len(xs) < 2:
        return None
    if len(xs) < 4:
        return (max(xs) - min(xs)) / med(xs) if med(xs) else 0.0
    q = statistics.quantiles(xs, n=4)
    return (q[2] - q[0]) / med(xs) if med(xs) else 0.0

names = sorted({n for _, n in samples}, key=lambda n: n.lower())
rows, flagged, ratios = [], [], []
for n in names:
    old, new = samples.get(("old", n)), samples.get(("new", n))
    unit = (old or new)[0][2]
    fmt = lambda s: "%s %s" % (num(med([t for _, t, _ in s])), unit) if s else "-"
    if not old or not new:
        rows.append((n, fmt(old), fmt(new), "-", "-", "", "only " + ("new" if new else "old")))
        continue
    o, w = med([t for _, t, _ in old]), med([t for _, t, _ in new])
    ratio = w / o if o else float("inf")
    ratios.append(ratio)
    rounds = sorted({r for r, _, _ in old} & {r for r, _, _ in new})
    slower = sum(1 for r in rounds
                 if med([t for q, t, _ in new if q == r]) > 1.05 * med([t for q, t, _ in old if q == r]))
    sps = [spread([t for _, t, _ in old]), spread([t for _, t, _ in new])]
    sp = "-" if None in sps else "%.1f%%" % (100 * max(sps))
    flag = "SLOWER" if ratio > 1.05 else ""
    if flag:
        flagged.append(n)
    rows.append((n, fmt(old), fmt(new), "%.3f" % ratio, sp,
                 "%d/%d" % (slower, len(rounds)), flag))

head = ("benchmark", "old median", "new median", "new/old", "spread", "slower", "")
width = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "  ".join(str(c).ljust(width[i]) if i == 0 else str(c).rjust(width[i])
                          for i, c in enumerate(r)).rstrip()
print(line(head))
for r in rows:
    print(line(r))
print()
print("%d benchmarks compared, median new/old %s, %d more than 5%% slower%s" %
      (len(ratios), "%.3f" % med(ratios) if ratios else "-", len(flagged),
       (": " + ", ".join(flagged)) if flagged else ""))

keys = sorted({(n, k) for _, n, k in counters}, key=lambda x: (x[0].lower(), x[1]))
if keys:
    print()
    print("counters comparing with a reference in the same run (median per build):")
    for n, k in keys:
        o, w = counters.get(("old", n, k)), counters.get(("new", n, k))
        print("  %s  %s  old %s  new %s" % (n, k, num(med(o)) if o else "-", num(med(w)) if w else "-"))
if errors:
    print()
    print("failed runs or benchmarks (not in the table):")
    for (side, n), msg in sorted(errors.items()):
        print("  %s %s: %s" % (side, n, msg))
PY
}

if [[ $# -ge 1 && "$1" == "--table" ]]; then
  [[ $# -eq 2 && -d "$2" ]] || usage
  aggregate "$2"
  exit 0
fi
[[ $# -ge 2 && $# -le 3 ]] || usage
old_build=$(cd "$1" && pwd)
new_build=$(cd "$2" && pwd)
rounds=${3:-2}
reps=${BENCH_REPETITIONS:-1}
min_time=${BENCH_MIN_TIME:-0.2}
filter=${BENCH_PROGRAMS:-.}
out=${BENCH_OUT:-$(mktemp -d /tmp/bench_compare_XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

pin=()
if command -v taskset >/dev/null; then
  cpu=${BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
  pin=(taskset -c "$cpu")
fi

# The programs of either build, by name.
programs=()
while IFS= read -r p; do programs+=("$p"); done < <(
  for b in "$old_build" "$new_build"; do
    for f in "$b"/bench/bench_*; do
      [[ -f "$f" && -x "$f" ]] && basename "$f"
    done
  done | sort -u | grep -E -- "$filter" || true)
[[ ${#programs[@]} -gt 0 ]] || { echo "no benchmark programs in $old_build/bench or $new_build/bench" >&2; exit 1; }

for b in "$old_build" "$new_build"; do
  [[ -x "$b/cmd/router/router" ]] || echo "warning: no $b/cmd/router/router; the benchmarks that run or read it fail" >&2
done
echo "${#programs[@]} programs, $rounds rounds, $reps repetitions, min time ${min_time}s, ${pin[*]:-not pinned}; JSON in $out" >&2
run() {  # side build program round
  local bin="$2/bench/$3"
  [[ -x "$bin" ]] || return 0
  # Run from the build folder: builds made through ccache with a base folder have their
  # source paths relative to it, and older benchmarks find the repository that way.
  (cd "$2" && "${pin[@]}" "$bin" --benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
     --benchmark_out="$out/$1.$3.$4.json" --benchmark_out_format=json >/dev/null 2>"$out/$1.$3.$4.err") ||
    echo "  $1 $3 failed (exit $?, see $out/$1.$3.$4.err)" >&2
}
start=$SECONDS
for ((r = 0; r < rounds; r++)); do
  for i in "${!programs[@]}"; do
    p=${programs[$i]}
    # Consecutive pairs alternate (old new, new old, ...), and each program's pair does too
    # from one round to the next.
    if (((r + i) % 2 == 0)); then
      run old "$old_build" "$p" "$r"; run new "$new_build" "$p" "$r"
    else
      run new "$new_build" "$p" "$r"; run old "$old_build" "$p" "$r"
    fi
  done
  echo "round $((r + 1))/$rounds done after $((SECONDS - start)) s" >&2
done
aggregate "$out"
