#!/usr/bin/env python3
"""The summary of a fair benchmark run in Markdown, from its figures (repetition, workload, system,
figure) and what the run says about itself (repetitions, load averages, peaks).

Every figure is a rate (higher is better); the first call and the stat in a folder of 100 are
shown as the microseconds a call took, their inverse. A ratio is taken within one repetition (the
two systems ran one right after the other), then the ratios' median and range over the
repetitions are shown.

    python3 bench/fair/summary.py OUT.csv     the summary again from a run's --out OUT files
"""
import csv
import json
import pathlib
import statistics
import sys
from collections import defaultdict

SYSTEMS = ["native", "php", "bindfs", "acs", "drv", "log"]
BYTES = {"seq128k", "seq4k", "write4k"}  # bytes/s, shown in MB/s
LATENCY = {"firstcall", "stat100"}  # calls/s, shown as microseconds per call
# The goal against strict passthrough_hp: at least its rate, and for the two single calls a time
# within 1.2 times its time.
TIME_BOUND = 1.2
NAMES = {
    "meta1": "metadata cycles, 1 job", "meta4": "metadata cycles, 4 jobs", "meta16": "metadata cycles, 16 jobs",
    "rand1": "4 KiB random reads, 1 thread", "rand4": "4 KiB random reads, 4 threads",
    "rand16": "4 KiB random reads, 16 threads", "rand1p": "4 KiB random reads, 1 process",
    "rand4p": "4 KiB random reads, 4 processes", "rand16p": "4 KiB random reads, 16 processes",
    "seq128k": "sequential reads, 128 KiB blocks", "seq4k": "sequential reads, 4 KiB blocks",
    "write4k": "sequential writes, 4 KiB blocks", "grow100": "new names in a folder of 100",
    "grow100k": "new names in a folder of 100,000", "statdeep": "stat ten folders deep",
    "stat100": "first stat of an existing name in a folder of 100", "firstcall": "first call in a new folder after a quiet while",
    "list100k": "listing of the large folder", "tree_untar": "untar of a tree", "tree_find": "find over the tree",
    "tree_cp": "cp -r of the tree out of the drive", "tree_rm": "rm -r of the tree", "statall": "listing with a stat of each entry",
}


class Figures:
    def __init__(self, rows):
        self.fig = defaultdict(dict)  # (workload, system) -> {repetition: figure}
        self.workloads = []
        for r, w, s, v in rows:
            self.fig[(w, s)][int(r)] = float(v)
            if w not in self.workloads:
                self.workloads.append(w)

    def values(self, w, s):
        return list(self.fig.get((w, s), {}).values())

    def ratios(self, w, a, b):
        """A's figure over B's within each repetition both have."""
        fa, fb = self.fig.get((w, a), {}), self.fig.get((w, b), {})
        return [fa[r] / fb[r] for r in sorted(fa) if r in fb and fb[r] > 0 and fa[r] > 0]


def med_range(values):
    if not values:
        return "-"
    m = statistics.median(values)
    return f"{m:.2f} ({min(values):.2f}-{max(values):.2f})" if len(values) > 1 else f"{m:.2f}"


def show(v, w):
    if w in LATENCY:
        v = 1e6 / v
    elif w in BYTES:
        v = v / 1e6
    return f"{v:,.0f}" if v >= 100 else f"{v:.2f}" if v >= 1 else f"{v:.3f}"


def goal(f, w):
    """The goal of workload W against passthrough_hp: (what it asks, the median and range, met).
    A repetition in which the drive failed the workload fails the goal."""
    what = f"time at most {TIME_BOUND} times" if w in LATENCY else "rate at least 1.0 times"
    drv = f.values(w, "drv")
    if not drv or not f.values(w, "php"):
        return None
    failed = sum(1 for v in drv if v <= 0)
    if w in LATENCY:  # times: passthrough_hp's rate over ours is our time over its time
        rs = f.ratios(w, "php", "drv")
        met = bool(rs) and statistics.median(rs) <= TIME_BOUND
    else:
        rs = f.ratios(w, "drv", "php")
        met = bool(rs) and statistics.median(rs) >= 1.0
    shown = med_range(rs)
    if failed:
        shown += f", failed in {failed} of {len(drv)} repetitions"
    return what, shown, met and not failed


def render(rows, meta):
    f = Figures(rows)
    out = []
    p = out.append
    p(f"Machine: {meta['cpus']} processors; load average (1, 5, 15 minutes) {meta['load_start']} at the start,"
      f" {meta['load_end']} at the end. {meta['reps']} repetitions, {meta['secs']:g} s per timed run; the"
      f" listing folder holds {int(meta['big']):,} entries; first calls: {meta['first_rounds']} rounds per"
      f" repetition, each after a quiet while of {meta['quiet']:g} s in which {meta['forks']} short processes a"
      f" second were forked; stats in a folder of 100: {meta.get('cold_calls', '-')} per repetition, each the"
      f" first call in a folder of 100 since the mount.")
    if meta.get("loads"):
        p("")
        p("Load average before and after each repetition:")
        p("")
        p("| repetition | before | after |")
        p("| --- | --- | --- |")
        for r, before, after in meta["loads"]:
            p(f"| {r} | {before} | {after} |")
    p("")
    p("Median figure per system (operations per second; MB/s for seq*/write4k; 1/seconds for tree_*;"
      " microseconds per call for firstcall and stat100):")
    p("")
    p("| workload | " + " | ".join(SYSTEMS) + " |")
    p("| --- |" + " --- |" * len(SYSTEMS))
    for w in f.workloads:
        cells = []
        for s in SYSTEMS:
            vals = f.values(w, s)
            cells.append(show(statistics.median(vals), w) if vals and min(vals) > 0 else "failed" if vals else "-")
        p(f"| {w} | " + " | ".join(cells) + " |")
    p("")
    p("Ratios of the rates within each repetition, median (range); above 1.0 the first is faster:")
    p("")
    pairs = [("drv", "php"), ("acs", "php"), ("drv", "acs"), ("log", "drv"), ("drv", "bindfs")]
    p("| workload | " + " | ".join(f"{a} / {b}" for a, b in pairs) + " |")
    p("| --- |" + " --- |" * len(pairs))
    for w in f.workloads:
        p(f"| {w} | " + " | ".join(med_range(f.ratios(w, a, b)) for a, b in pairs) + " |")

    jobs = [n for n in ("1", "4", "16") if f"rand{n}" in f.workloads and f"rand{n}p" in f.workloads]
    if jobs:
        p("")
        p("4 KiB random reads as threads of one process and as processes of their own: the median rate"
          " (reads per second), and processes over threads within each repetition, median (range):")
        p("")
        p("| jobs | php threads | php processes | drv threads | drv processes | php processes / threads |"
          " drv processes / threads | drv / php, threads | drv / php, processes |")
        p("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
        for n in jobs:
            t, q = f"rand{n}", f"rand{n}p"
            med = [show(statistics.median(f.values(w, s)), w) if f.values(w, s) else "-"
                   for s, w in (("php", t), ("php", q), ("drv", t), ("drv", q))]
            within = []
            for s in ("php", "drv"):
                a, b = f.fig.get((q, s), {}), f.fig.get((t, s), {})
                within.append(med_range([a[r] / b[r] for r in sorted(a) if r in b and b[r] > 0]))
            p(f"| {n} | " + " | ".join(med + within + [med_range(f.ratios(t, "drv", "php")),
                                                        med_range(f.ratios(q, "drv", "php"))]) + " |")

    if "grow100" in f.workloads and "grow100k" in f.workloads:
        p("")
        p(f"Flat growth: create, stat, unlink cycles per second of new names, one job, in a folder of"
          f" {int(meta['grow_small']):,} entries (grow100) and of {int(meta['grow_big']):,} (grow100k); the ratio"
          f" grow100k / grow100 within each repetition, median (range); 1.00 is flat:")
        p("")
        p("| | " + " | ".join(SYSTEMS) + " |")
        p("| --- |" + " --- |" * len(SYSTEMS))
        cells = []
        for s in SYSTEMS:
            small, large = f.fig.get(("grow100", s), {}), f.fig.get(("grow100k", s), {})
            cells.append(med_range([large[r] / small[r] for r in sorted(large) if r in small and small[r] > 0]))
        p("| grow100k / grow100 | " + " | ".join(cells) + " |")

    goals = [(w, goal(f, w)) for w in f.workloads if w != "statall"]
    goals = [(w, g) for w, g in goals if g]
    if goals:
        p("")
        p("Goals against strict passthrough_hp, with the driver loaded in list mode (drv / php within each"
          " repetition; for the two single calls php's rate over drv's, which is drv's time over php's),"
          " median (range):")
        p("")
        p("| workload | goal | drv against php | |")
        p("| --- | --- | --- | --- |")
        for w, (what, mr, met) in goals:
            p(f"| {w}: {NAMES.get(w, w)} | {what} | {mr} | {'met' if met else 'not met'} |")
        unmet = [w for w, g in goals if not g[2]]
        p("")
        p(f"Met on {len(goals) - len(unmet)} of {len(goals)} workloads" +
          (f"; not met: {', '.join(unmet)}." if unmet else "."))
    others = [("drv", "acs", 0.95), ("log", "drv", 0.80)]
    rows2 = [w for w in f.workloads if w != "statall" and any(f.ratios(w, a, b) for a, b, _ in others)]
    if rows2:
        p("")
        p("The guard's own cost: the driver against no driver (at least 0.95), every call logged against"
          " logging off (at least 0.80), rates within each repetition, median (range):")
        p("")
        p("| workload | drv / acs at least 0.95 | log / drv at least 0.80 |")
        p("| --- | --- | --- |")
        for w in rows2:
            cells = []
            for a, b, least in others:
                rs = f.ratios(w, a, b)
                cells.append(f"{med_range(rs)} {'met' if statistics.median(rs) >= least else 'not met'}" if rs else "-")
            p(f"| {w} | " + " | ".join(cells) + " |")
    if meta.get("failures"):
        p("")
        p("Failures (the workload's figure is then left out of every ratio):")
        p("")
        for r, w, s, why in meta["failures"]:
            lines = why.strip().splitlines() or [""]
            more = f" ({len(lines) - 1} more lines like it)" if len(lines) > 1 else ""
            p(f"- {w} on {s}, repetition {r}: {lines[0].strip()}{more}")
    if meta.get("peaks"):
        p("")
        p("Peak resident memory (VmHWM, KiB) after every entry of the listing folder was stat'ed: " +
          " ".join(f"{s}={v}" for s, v in meta["peaks"].items()))
    return "\n".join(out)


def save(rows, meta, out):
    """OUT's .csv gets the figures, its .json what the run says about itself."""
    with open(out.with_suffix(".csv"), "w", newline="") as fh:
        csv.writer(fh).writerows(rows)
    out.with_suffix(".json").write_text(json.dumps(meta, indent=1) + "\n")


def load(csv_path):
    csv_path = pathlib.Path(csv_path)
    with open(csv_path, newline="") as fh:
        rows = [(int(r), w, s, float(v)) for r, w, s, v in csv.reader(fh)]
    return rows, json.loads(csv_path.with_suffix(".json").read_text())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(render(*load(sys.argv[1])))
