#!/usr/bin/env python3
"""The fair benchmark of drive A: (bench/fair/run.sh hands over to this). Mounts, all at once and
each on its own backing folder on the same disk:

  native   the backing folder itself
  php      libfuse's passthrough_hp run strict (--nocache --direct-io, zero timeouts)
  bindfs   bindfs --multithreaded, direct I/O, zero timeouts
  acs      acsifs with no driver
  drv      acsifs with the driver loaded, list mode (the bench folder granted), logging off
  log      acsifs with the driver loaded, every call logged, acsmon draining the log

then runs every workload on every system, interleaved (the order of the systems turns with each
repetition), several repetitions, and prints per workload the median and range of each system's
figure and of the ratios taken within each repetition, with the machine's load average before and
after each repetition. Not a test.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fairlib  # noqa: E402
import memory  # noqa: E402
import summary  # noqa: E402

SYSTEMS = ["native", "php", "bindfs", "acs", "drv", "log"]
WORKLOADS = ["meta1", "meta4", "meta16", "rand1", "rand4", "rand16", "rand1p", "rand4p", "rand16p",
             "seq128k", "seq4k", "write4k", "grow", "statdeep", "stat100", "firstcall", "list100k",
             "tree_untar", "tree_find", "tree_cp", "tree_rm"]
TREE_ENTRIES = 5256
GROW_SMALL, GROW_BIG = 100, 100000
# The quiet while before a first call: the machine forks this many short processes a second
# meanwhile (every fork, exec and exit is an event each acsifs is told of).
FORKS_PER_SECOND = 100


def parse():
    p = argparse.ArgumentParser(prog="bench/fair/run.sh", description=__doc__.split("\n\n")[0],
                                epilog="workloads: " + ", ".join(WORKLOADS))
    p.add_argument("--quick", action="store_true",
                   help="3 repetitions, 0.5 s per timed run, a 20,000-entry listing folder")
    p.add_argument("--reps", type=int, help="repetitions (default 5, quick 3)")
    p.add_argument("--secs", type=float, help="seconds per timed run (default 2, quick 0.5)")
    p.add_argument("--out", help="also write the summary to OUT and the figures to OUT's .csv")
    p.add_argument("--only", help="the workloads named, comma-separated (no memory run then); "
                   "tree_find, tree_cp and tree_rm need tree_untar before them")
    p.add_argument("--no-memory", action="store_true", help="leave out the memory run after the workloads")
    a = p.parse_args()
    a.reps = a.reps or (3 if a.quick else 5)
    a.secs = a.secs or (0.5 if a.quick else 2.0)
    a.big = 20000 if a.quick else 100000
    a.mib = 32 if a.quick else 128
    # First calls: rounds per repetition, and the quiet while before each.
    a.first_rounds, a.quiet = (2, 1.0) if a.quick else (3, 2.0)
    # Stats of a name in a folder of 100 no call has reached yet: calls per repetition.
    a.cold_calls = 5 if a.quick else 10
    a.workloads = a.only.split(",") if a.only else list(WORKLOADS)
    unknown = [w for w in a.workloads if w not in WORKLOADS]
    if unknown:
        p.error(f"unknown workload {', '.join(unknown)} (known: {', '.join(WORKLOADS)})")
    a.memory = not (a.only or a.no_memory)
    return a


class Run:
    def __init__(self, args, bench):
        self.a, self.bench = args, bench
        self.work = bench.work
        self.load = bench.build.load
        self.rows = []  # (repetition, workload, system, figure)
        self.first = None  # the firstcall process, started once
        self.first_count = 0
        self.cold_count = 0
        self.loads = []  # (repetition, load average before, after)
        self.failures = []  # (repetition, workload, system, what it said)

    def mnt(self, s):
        return self.work / "mnt" / s / "BENCH"

    def fl(self, *args):
        """One fair_load run: its one figure (or figures)."""
        return fairlib.run([self.load, *args]).split()

    def timed(self, argv):
        t0 = time.monotonic()
        fairlib.run(argv)
        return 1.0 / (time.monotonic() - t0)

    def one(self, w, s):
        """Workload W on system S: its figure, a rate (higher is better)."""
        d, secs, a = self.mnt(s), str(self.a.secs), self.a
        if w.startswith("meta"):
            return float(self.fl("meta", d, w[4:], secs)[0])
        if w.startswith("rand"):
            extra = ["processes"] if w.endswith("p") else []
            return float(self.fl("randread", d / "data.bin", w[4:].rstrip("p"), secs, *extra)[0])
        if w == "seq128k":
            return float(self.fl("seqread", d / "data.bin", "131072")[0])
        if w == "seq4k":
            return float(self.fl("seqread", d / "data.bin", "4096")[0])
        if w == "write4k":
            return float(self.fl("seqwrite", d / "WRITE.BIN", "4096", str(a.mib // 4))[0])
        if w == "statdeep":
            return float(self.fl("statdeep", d, secs)[0])
        if w == "list100k":
            return float(self.fl("list", d / "BIG")[0])
        if w == "tree_untar":
            return self.timed(["tar", "-C", d, "--no-same-owner", "--no-same-permissions", "-xf",
                               self.work / "tree.tar"])
        if w == "tree_find":
            return self.timed(["find", d / "TREE"])
        if w == "tree_cp":
            out = self.work / "out"
            fairlib.run(["rm", "-rf", out])
            try:
                return self.timed(["cp", "-r", d / "TREE", out])
            finally:
                fairlib.run(["rm", "-rf", out])
        if w == "tree_rm":
            return self.timed(["rm", "-r", d / "TREE"])
        raise fairlib.BenchError(f"no workload {w}")

    def stat_calls(self, lines):
        """Each line of LINES (paths) to the one fair_load process that times single stats; its
        answers, microseconds per path. The process is started once and makes a call on every
        drive first, so the drive knows it as a caller before any call is timed."""
        if self.first is None:
            warm = [str(self.mnt(s)) for s in SYSTEMS]
            # It ends when its input ends, with this program if need be.
            self.first = subprocess.Popen([str(self.load), "firstcall", *warm], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True)
            self.bench.callback(self.first.wait)
            self.bench.callback(self.first.stdin.close)
            if self.first.stdout.readline().strip() != "ready":
                raise fairlib.BenchError("fair_load firstcall did not start")
        self.first.stdin.write(" ".join(str(p) for p in lines) + "\n")
        self.first.stdin.flush()
        answer = self.first.stdout.readline().split()
        if len(answer) != len(lines):
            raise fairlib.BenchError(f"fair_load firstcall answered {answer!r} for {len(lines)} paths")
        return [float(us) for us in answer]  # below 0: that stat failed

    def first_calls(self, order):
        """The first call in a new folder after a quiet while, on every system in ORDER: a folder
        with a file is made on each, then the machine is quiet but for short processes forked at a
        steady pace, then one stat of each new file is timed, in turn. Per system the median over
        the rounds, as stats per second (the microseconds' inverse)."""
        times = {s: [] for s in order}
        for _ in range(self.a.first_rounds):
            self.first_count += 1
            paths = []
            for s in order:
                folder = self.mnt(s) / f"NEW{self.first_count:04d}"
                folder.mkdir()
                (folder / "FILE.TXT").write_text("first\n")
                paths.append(folder / "FILE.TXT")
            quiet_while(self.a.quiet)
            for s, us in zip(order, self.stat_calls(paths)):
                times[s].append(us)
        return {s: per_second(v) for s, v in times.items()}

    def cold_stats(self, order):
        """A stat of an existing name in a folder of 100 that no call has reached since the mount,
        a new folder each time, on every system in ORDER in turn; each is just after a stat of the
        bench folder on the same drive, so what queued up for the drive meanwhile is not in it.
        Per system the median over the calls, as stats per second."""
        times = {s: [] for s in order}
        for _ in range(self.a.cold_calls):
            k = self.cold_count
            self.cold_count += 1
            lines = []
            for s in order:
                lines += [self.mnt(s), self.mnt(s) / "COLD" / f"D{k:04d}" / "F0000050.TXT"]
            answer = self.stat_calls(lines)
            for i, s in enumerate(order):
                times[s].append(answer[2 * i + 1])
        return {s: per_second(v) for s, v in times.items()}

    def failed(self, r, w, s, why):
        """A workload that failed on a system: a figure of 0 (shown as failed, in no ratio), the
        reason kept for the summary, and the run goes on."""
        w = "grow100" if w == "grow" else w
        self.rows.append((r, w, s, 0.0))
        self.failures.append((r, w, s, why))
        print(f"   {w} failed on {s}: {why.splitlines()[0]}", flush=True)

    def repetitions(self):
        n = len(SYSTEMS)
        for r in range(1, self.a.reps + 1):
            before = fairlib.loadavg()
            order = [SYSTEMS[(i + r) % n] for i in range(n)]  # no system always first or last
            for w in self.a.workloads:
                if w in ("firstcall", "stat100"):
                    calls = self.first_calls(order) if w == "firstcall" else self.cold_stats(order)
                    for s, v in calls.items():
                        if v is None:
                            self.failed(r, w, s, "a stat failed")
                        else:
                            self.rows.append((r, w, s, v))
                    continue
                for s in order:
                    try:
                        if w == "grow":  # two figures: the small folder's and the large one's
                            small, large = self.fl("grow", self.mnt(s) / "GROW100", self.mnt(s) / "GROW100K",
                                                   str(self.a.secs))
                            self.rows += [(r, "grow100", s, float(small)), (r, "grow100k", s, float(large))]
                        else:
                            self.rows.append((r, w, s, self.one(w, s)))
                    except fairlib.BenchError as e:
                        self.failed(r, w, s, str(e))
                        if w == "grow":
                            self.failed(r, "grow100k", s, str(e))
            self.loads.append((r, before, fairlib.loadavg()))
            print(f"   repetition {r} done, load average {before} before, {self.loads[-1][2]} after", flush=True)


def per_second(micros):
    """Single calls' microseconds as calls per second of their median; None when one failed."""
    return None if min(micros) < 0 else 1e6 / statistics.median(micros)


def quiet_while(seconds):
    """SECONDS in which the bench does nothing but fork short processes at a steady pace."""
    end = time.monotonic() + seconds
    step = 1.0 / FORKS_PER_SECOND
    at = time.monotonic()
    while at < end:
        subprocess.run(["/bin/true"], check=True)
        at += step
        pause = at - time.monotonic()
        if pause > 0:
            time.sleep(pause)


def prepare(a, bench):
    load, work = bench.build.load, bench.work
    print(f"== preparing the backing folders in {work}", flush=True)
    for s in SYSTEMS:
        d = work / "back" / s / "BENCH"
        d.mkdir(parents=True)
        (work / "mnt" / s).mkdir(parents=True)
        (work / "back" / s).chmod(0o700)
        fairlib.run([load, "prepare", d, a.mib])
        fairlib.run([load, "manyfiles", d / "BIG", a.big])
        fairlib.run([load, "manyfiles", d / "GROW100", GROW_SMALL])
        fairlib.run([load, "manyfiles", d / "GROW100K", GROW_BIG])
        (d / "COLD").mkdir()
        for k in range(a.reps * a.cold_calls):  # a new folder of 100 for each cold stat
            fairlib.run([load, "manyfiles", d / "COLD" / f"D{k:04d}", 100])
        (work / "back" / s / "OUTSIDE.TXT").write_text("outside\n")
    (work / "src").mkdir()
    fairlib.run([load, "tree", work / "src/TREE", TREE_ENTRIES])
    fairlib.run(["tar", "-C", work / "src", "-cf", work / "tree.tar", "TREE"])


def mount_all(bench):
    work = bench.work
    print("== mounting", flush=True)
    print(f"   descriptors per process: {fairlib.raise_descriptors()}", flush=True)
    servers = {
        "php": bench.php(work / "back/php", work / "mnt/php"),
        "bindfs": bench.bindfs(work / "back/bindfs", work / "mnt/bindfs"),
    }
    threads = os.environ.get("ACS_FAIR_THREADS")
    for s in ("acs", "drv", "log"):
        servers[s] = bench.acsifs(work / "back" / s, work / "mnt" / s, work / f"{s}.sock", threads)
    bench.native(work / "back/native", work / "mnt/native")
    # The driver in list mode with A:\BENCH granted on drv and log; log logs every call, drained.
    bench.driver(work / "drv.sock", work / "mnt/drv")
    bench.driver(work / "log.sock", work / "mnt/log")
    bench.acsmon(work / "log.sock")
    return servers


def main():
    a = parse()
    fairlib.need_root()
    if subprocess.run(["sh", "-c", "command -v bindfs"], stdout=subprocess.DEVNULL).returncode != 0:
        fairlib.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "-q",
                     "--no-install-recommends", "bindfs"])
    started = time.monotonic()
    build = fairlib.Build(["acsifs", "acsentry", "acsmon", "acsctl", "fair_load"])
    build.passthrough_hp()
    load_start = fairlib.loadavg()
    with fairlib.Bench(build) as bench:
        prepare(a, bench)
        servers = mount_all(bench)
        print(f"== {a.reps} repetitions, {a.secs:g} s per timed run", flush=True)
        run = Run(a, bench)
        run.repetitions()
        # Every entry of the big folder known to each system (a listing that stats each entry),
        # then the peak resident memory of each server.
        for s in SYSTEMS:
            try:
                v = float(run.fl("statall", run.mnt(s) / "BIG")[0])
            except fairlib.BenchError as e:
                print(f"   statall failed on {s}: {e}", flush=True)
                v = 0.0
            run.rows.append((1, "statall", s, v))
        peaks = {s: fairlib.status_kib(servers[s].pid, "VmHWM") for s in ("php", "bindfs", "acs", "drv", "log")}
    meta = dict(reps=a.reps, secs=a.secs, cpus=os.cpu_count(), big=a.big, load_start=load_start,
                load_end=fairlib.loadavg(), loads=run.loads, grow_small=GROW_SMALL, grow_big=GROW_BIG,
                first_rounds=a.first_rounds, quiet=a.quiet, cold_calls=a.cold_calls, failures=run.failures, forks=FORKS_PER_SECOND, peaks=peaks)
    text = summary.render(run.rows, meta)
    if a.out:
        summary.save(run.rows, meta, pathlib.Path(a.out))
    # Everything of this run is stopped and removed before the memory run mounts its own servers.
    if a.memory:
        text += "\n\n" + memory.measure(build)
    minutes = (time.monotonic() - started) / 60
    text += f"\n\nThe whole run took {minutes:.1f} minutes."
    print(text)
    if a.out:
        pathlib.Path(a.out).write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(fairlib.main_guard(main))
