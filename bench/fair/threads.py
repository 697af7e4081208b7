#!/usr/bin/env python3
"""The host's worker thread count by measurement: acsifs with the driver loaded (list mode, the bench
folder granted, logging off) mounted at once with each thread count, each on its own backing folder,
and the workloads that the thread count moves (4 KiB random reads with 16 and 1 jobs, metadata
cycles with 16 jobs; rand16p for 16 processes) run on each in turn, the order turning with each
repetition. Prints per workload each count's median figure and its ratio to the first count's,
taken within each repetition. Not a test.

    sudo python3 bench/fair/threads.py [--threads 4,8,16,32] [--reps N] [--secs S] [--only W,...]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fairlib  # noqa: E402

WORKLOADS = {
    "rand16": ("randread", "16"), "rand4": ("randread", "4"), "rand1": ("randread", "1"),
    "rand16p": ("randread", "16", "processes"), "rand4p": ("randread", "4", "processes"),
    "meta16": ("meta", "16"), "meta4": ("meta", "4"), "meta1": ("meta", "1"),
}


def main():
    p = argparse.ArgumentParser(prog="bench/fair/threads.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--threads", default="4,8,16,32")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--secs", type=float, default=2.0)
    p.add_argument("--only", default="rand16,meta16,rand1")
    a = p.parse_args()
    counts = a.threads.split(",")
    workloads = a.only.split(",")
    for w in workloads:
        if w not in WORKLOADS:
            p.error(f"unknown workload {w} (known: {', '.join(WORKLOADS)})")
    fairlib.need_root()
    build = fairlib.Build(["acsifs", "acsentry", "acsctl", "fair_load"])
    fig = {}
    with fairlib.Bench(build) as bench:
        work = bench.work
        print(f"== preparing the backing folders in {work}", file=sys.stderr, flush=True)
        for t in counts:
            (work / "back" / f"t{t}" / "BENCH").mkdir(parents=True)
            (work / "mnt" / f"t{t}").mkdir(parents=True)
            (work / "back" / f"t{t}").chmod(0o700)
            fairlib.run([build.load, "prepare", work / "back" / f"t{t}" / "BENCH", 128])
            (work / "back" / f"t{t}" / "OUTSIDE.TXT").write_text("outside\n")
        print("== mounting", file=sys.stderr, flush=True)
        for t in counts:
            bench.acsifs(work / "back" / f"t{t}", work / "mnt" / f"t{t}", work / f"t{t}.sock", t)
        for t in counts:
            bench.driver(work / f"t{t}.sock", work / "mnt" / f"t{t}")
        print(f"== {a.reps} repetitions, {a.secs:g} s per timed run", file=sys.stderr, flush=True)
        for r in range(1, a.reps + 1):
            order = [counts[(i + r) % len(counts)] for i in range(len(counts))]
            for w in workloads:
                kind, jobs, *extra = WORKLOADS[w]
                for t in order:
                    d = work / "mnt" / f"t{t}" / "BENCH"
                    target = d / "data.bin" if kind == "randread" else d
                    out = fairlib.run([build.load, kind, target, jobs, str(a.secs), *extra])
                    fig.setdefault((w, t), {})[r] = float(out.split()[0])
            print(f"   repetition {r} done", file=sys.stderr, flush=True)
    base = counts[0]
    print(f"acsifs with the driver in list mode, --threads {', '.join(counts)}; {a.reps} repetitions, {a.secs:g} s"
          f" per timed run; {os.cpu_count()} processors, load average at the end {fairlib.loadavg()}.")
    print()
    print("| workload | " + " | ".join(f"{t} threads" for t in counts) + " | "
          + " | ".join(f"{t} / {base}" for t in counts[1:]) + " |")
    print("| --- |" + " --- |" * (2 * len(counts) - 1))
    for w in workloads:
        cells = [f"{statistics.median(fig[(w, t)].values()):,.0f}" for t in counts]
        for t in counts[1:]:
            x, y = fig[(w, t)], fig[(w, base)]
            rs = [x[r] / y[r] for r in x if r in y and y[r] > 0]
            cells.append(f"{statistics.median(rs):.2f} ({min(rs):.2f}-{max(rs):.2f})")
        print(f"| {w} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(fairlib.main_guard(main))
