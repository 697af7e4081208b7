#!/usr/bin/env bash
# The host's worker thread count by measurement: acsifs with the driver loaded (list mode, the bench
# folder granted, logging off) mounted at once with each thread count, each on its own backing
# folder, and the workloads that the thread count moves (4 KiB random reads with 16 and 1 jobs,
# metadata cycles with 16 jobs) run on each in turn, the order turning with each repetition.
# Prints per workload each count's median figure and its ratio to the first count's, taken within
# each repetition. Not a test.
#
#   sudo bash bench/fair/threads.sh [--threads 4,8,16,32] [--reps N] [--secs S] [--only W,...]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

counts=4,8,16,32 reps=5 secs=2 mib=128 only=""
while (($#)); do
  case $1 in
    --threads) counts=$2; shift ;;
    --reps) reps=$2; shift ;;
    --secs) secs=$2; shift ;;
    --only) only=$2; shift ;;
    *) echo "usage: $0 [--threads 4,8,16,32] [--reps N] [--secs S] [--only W,...]" >&2; exit 2 ;;
  esac
  shift
done
IFS=, read -r -a threads <<<"$counts"
workloads=(rand16 meta16 rand1)
[ -n "$only" ] && IFS=, read -r -a workloads <<<"$only"

fair_need_root
fair_build
fair_workdir

echo "== preparing the backing folders in $work" >&2
for t in "${threads[@]}"; do
  mkdir -p "$work/back/t$t/BENCH" "$work/mnt/t$t"
  chmod 700 "$work/back/t$t"
  "$load" prepare "$work/back/t$t/BENCH" "$mib"
  echo outside >"$work/back/t$t/OUTSIDE.TXT"
done
echo "== mounting" >&2
for t in "${threads[@]}"; do
  fair_start_acsifs "$work/back/t$t" "$work/mnt/t$t" "$work/t$t.sock" "$t"
done
for t in "${threads[@]}"; do fair_load_driver "$work/t$t.sock" "$work/mnt/t$t"; done

results=$work/results.csv
: >"$results"
echo "== $reps repetitions, $secs s per timed run" >&2
for ((r = 1; r <= reps; r++)); do
  order=()
  for ((i = 0; i < ${#threads[@]}; i++)); do order+=("${threads[$(((i + r) % ${#threads[@]}))]}"); done
  for w in "${workloads[@]}"; do
    for t in "${order[@]}"; do
      d=$work/mnt/t$t/BENCH
      case $w in
        rand16) v=$("$load" randread "$d/data.bin" 16 "$secs") ;;
        rand4) v=$("$load" randread "$d/data.bin" 4 "$secs") ;;
        rand1) v=$("$load" randread "$d/data.bin" 1 "$secs") ;;
        meta16) v=$("$load" meta "$d" 16 "$secs") ;;
        meta4) v=$("$load" meta "$d" 4 "$secs") ;;
        meta1) v=$("$load" meta "$d" 1 "$secs") ;;
        *) echo "unknown workload $w" >&2; exit 2 ;;
      esac
      echo "$r,$w,$t,$v" >>"$results"
    done
  done
  echo "   repetition $r done" >&2
done

python3 - "$results" "$reps" "$secs" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$counts" <<'EOF'
import statistics, sys
from collections import defaultdict
results, reps, secs, cpus, load, counts = sys.argv[1:]
counts = counts.split(",")
fig = defaultdict(dict)
workloads = []
for line in open(results):
    r, w, t, v = line.strip().split(",")
    fig[(w, t)][int(r)] = float(v)
    if w not in workloads:
        workloads.append(w)
base = counts[0]
print(f"acsifs with the driver in list mode, --threads {', '.join(counts)}; {reps} repetitions, {secs} s per")
print(f"timed run; {cpus} processors, load average at the end {load}.")
print()
print("| workload | " + " | ".join(f"{t} threads" for t in counts) + " | "
      + " | ".join(f"{t} / {base}" for t in counts[1:]) + " |")
print("| --- |" + " --- |" * (2 * len(counts) - 1))
for w in workloads:
    cells = [f"{statistics.median(fig[(w, t)].values()):,.0f}" for t in counts]
    for t in counts[1:]:
        a, b = fig[(w, t)], fig[(w, base)]
        rs = [a[r] / b[r] for r in a if r in b and b[r] > 0]
        cells.append(f"{statistics.median(rs):.2f} ({min(rs):.2f}-{max(rs):.2f})")
    print(f"| {w} | " + " | ".join(cells) + " |")
EOF
