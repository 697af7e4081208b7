#!/usr/bin/env python3
"""Summary of a fair benchmark run: results.csv (repetition,workload,system,figure) to Markdown.

Every figure is a rate (higher is better). A ratio is taken within one repetition (the two systems
ran one right after the other), then the ratios' median and range over the repetitions are shown.
"""
import statistics
import sys
from collections import defaultdict

results, mem, big, reps, secs, cpus, load = sys.argv[1:8]
grow_small, grow_big = (sys.argv[8:10] + ["100", "100000"])[:2]
fig = defaultdict(dict)  # (workload, system) -> {rep: figure}
for line in open(results):
    r, w, s, v = line.strip().split(",")
    fig[(w, s)][int(r)] = float(v)

workloads = []
for line in open(results):
    w = line.split(",")[1]
    if w not in workloads:
        workloads.append(w)
systems = ["native", "php", "bindfs", "acs", "drv", "log"]
units = {"seq128k": 1e6, "seq4k": 1e6, "write4k": 1e6}  # bytes/s shown in MB/s


def med_range(values):
    if not values:
        return "-"
    m = statistics.median(values)
    lo, hi = min(values), max(values)
    return f"{m:.2f} ({lo:.2f}-{hi:.2f})" if len(values) > 1 else f"{m:.2f}"


def ratios(w, a, b):
    fa, fb = fig.get((w, a), {}), fig.get((w, b), {})
    return [fa[r] / fb[r] for r in fa if r in fb and fb[r] > 0 and fa[r] > 0]


def growth(s):
    """A system's figure in the large folder over its figure in the small one, per repetition."""
    small, large = fig.get(("grow100", s), {}), fig.get(("grow100k", s), {})
    return [large[r] / small[r] for r in large if r in small and small[r] > 0 and large[r] > 0]


def show(v, w):
    v = v / units.get(w, 1)
    return f"{v:,.0f}" if v >= 100 else f"{v:.2f}"


print(f"Machine: {cpus} processors, load average at the end {load}; shared with other engineers'")
print(f"builds and tests while it ran. {reps} repetitions, {secs} s per timed run; the listing folder")
print(f"holds {int(big):,} entries.")
print()
print("Median figure per system (operations per second; MB/s for seq*/write; 1/seconds for tree_*):")
print()
print("| workload | " + " | ".join(systems) + " |")
print("| --- |" + " --- |" * len(systems))
for w in workloads:
    cells = []
    for s in systems:
        vals = list(fig.get((w, s), {}).values())
        cells.append(show(statistics.median(vals), w) if vals and min(vals) > 0 else "failed" if vals else "-")
    print(f"| {w} | " + " | ".join(cells) + " |")
print()
print("Ratios within each repetition, median (range):")
print()
pairs = [("drv", "php"), ("acs", "php"), ("drv", "acs"), ("log", "drv"), ("drv", "bindfs")]
print("| workload | " + " | ".join(f"{a} / {b}" for a, b in pairs) + " |")
print("| --- |" + " --- |" * len(pairs))
for w in workloads:
    print(f"| {w} | " + " | ".join(med_range(ratios(w, a, b)) for a, b in pairs) + " |")
if any(w in workloads for w in ("grow100", "grow100k")):
    print()
    print(f"Flat growth: create, stat, unlink cycles per second of new names, one job, in a folder of")
    print(f"{int(grow_small):,} entries (grow100) and of {int(grow_big):,} (grow100k); the ratio grow100k / grow100")
    print("within each repetition, median (range); 1.00 is flat:")
    print()
    print("| | " + " | ".join(systems) + " |")
    print("| --- |" + " --- |" * len(systems))
    print("| grow100k / grow100 | " + " | ".join(med_range(growth(s)) for s in systems) + " |")

# The goals: with the driver (list mode, logging off) at least passthrough_hp's rate; the driver
# costing at most 5 % against none; logging every call at most 20 % against none.
goals = [("drv", "php", 1.0), ("drv", "acs", 0.95), ("log", "drv", 0.80)]
goal_rows = [w for w in workloads if w != "statall" and any(ratios(w, a, b) for a, b, _ in goals)]
if goal_rows:
    print()
    print("Goals per workload, the median ratio within each repetition (range), met or not:")
    print()
    print("| workload | drv / php at least 1.0 | drv / acs at least 0.95 | log / drv at least 0.80 |")
    print("| --- | --- | --- | --- |")
    for w in goal_rows:
        cells = []
        for a, b, least in goals:
            rs = ratios(w, a, b)
            if not rs:
                cells.append("-")
                continue
            m = statistics.median(rs)
            cells.append(f"{med_range(rs)} {'met' if m >= least else 'not met'}")
        print(f"| {w} | " + " | ".join(cells) + " |")
print()
print(f"Peak resident memory (VmHWM, KiB) after every entry of the listing folder was stat'ed: {mem}")
