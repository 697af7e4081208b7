#!/usr/bin/env python3
"""Memory per known node, and peak memory with many entries known: strict passthrough_hp and acsifs
(no driver, and the driver loaded in list mode) each freshly mounted on its own backing folder with
one folder of COUNT empty files, and acsifs alone on folders of BIG files. Each server's VmRSS and
VmHWM are read once it is up (the empty mount, the driver loaded where it runs) and after each pass
of a listing that stats every entry (every entry then known to the kernel and so to the server);
the growth over the empty mount divided by the entries known is the figure per known node. Prints
Markdown on standard output, progress on standard error (bench/fair/run.sh runs it last). Not a test.

    sudo python3 bench/fair/memory.py [--count N] [--big N] [--passes N]

passthrough_hp keeps one descriptor per known entry, so COUNT (default 15,000) must stay below the
descriptor limit; BIG (default 100,000) is measured on acsifs only.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fairlib  # noqa: E402

NAMES = {"php": "passthrough_hp", "acs": "acsifs, no driver", "drv": "acsifs, driver in list mode",
         "acsbig": "acsifs, no driver", "drvbig": "acsifs, driver in list mode"}


def measure(build, count=15000, big=100000, passes=2):
    def say(text):
        print(text, file=sys.stderr, flush=True)
    entries = {"php": count, "acs": count, "drv": count, "acsbig": big, "drvbig": big}
    with fairlib.Bench(build) as bench:
        work = bench.work
        limit = fairlib.raise_descriptors()
        say(f"== preparing the backing folders in {work}")
        for s, n in entries.items():
            (work / "back" / s / "BENCH").mkdir(parents=True)
            (work / "mnt" / s).mkdir(parents=True)
            (work / "back" / s).chmod(0o700)
            fairlib.run([build.load, "manyfiles", work / "back" / s / "BENCH/MANY", n])
            (work / "back" / s / "OUTSIDE.TXT").write_text("outside\n")
        say("== mounting")
        server = {"php": bench.php(work / "back/php", work / "mnt/php")}
        for s in ("acs", "drv", "acsbig", "drvbig"):
            server[s] = bench.acsifs(work / "back" / s, work / "mnt" / s, work / f"{s}.sock")
        for s in ("drv", "drvbig"):
            bench.driver(work / f"{s}.sock", work / "mnt" / s)
        before = {s: (fairlib.status_kib(p.pid, "VmRSS"), fairlib.status_kib(p.pid, "VmHWM")) for s, p in server.items()}
        after, fds = {}, {}
        for s, n in entries.items():
            say(f"== {s}: {passes} passes over {n} entries")
            for _ in range(passes):
                fairlib.run([build.load, "statall", work / "mnt" / s / "BENCH/MANY"])
            pid = server[s].pid
            after[s] = (fairlib.status_kib(pid, "VmRSS"), fairlib.status_kib(pid, "VmHWM"))
            fds[s] = fairlib.descriptors(pid)

    def per_node(a, b, n):
        return f"{(b - a) * 1024.0 / n:.0f}"
    out = [f"Memory per known node: each server freshly mounted, then {passes} listings that stat every entry"
           " of a folder (KiB; per node in bytes, the growth over the empty mount divided by the entries known):",
           "",
           "| server | entries known | empty: VmRSS / VmHWM | after: VmRSS / VmHWM | per node: RSS / HWM | descriptors |",
           "| --- | --- | --- | --- | --- | --- |"]
    for s, n in entries.items():
        (r0, h0), (r1, h1) = before[s], after[s]
        out.append(f"| {NAMES[s]} | {n} | {r0} / {h0} | {r1} / {h1} | {per_node(r0, r1, n)} / {per_node(h0, h1, n)}"
                   f" | {fds[s]} |")
    php0, php1 = before["php"][1], after["php"][1]
    drv, drvbig = after["drv"][1], after["drvbig"][1]
    r = drv / php1
    out += ["", f"Peak (VmHWM) with {count:,} entries known, acsifs with the driver over passthrough_hp: {r:.2f}"
                f" (goal at most 2: {'met' if r <= 2 else 'not met'})."]
    est = php0 + (php1 - php0) * big / count
    why = (f"passthrough_hp cannot be measured here: it keeps a descriptor per known entry and the process may"
           f" hold {limit:,}" if big >= limit else "passthrough_hp was not measured")
    out.append(f"With {big:,} entries known {why}. Its figure per node at {count:,} entries puts it at about"
               f" {est:,.0f} KiB; acsifs with the driver measured {drvbig:,} KiB, {drvbig / est:.2f} of that estimate.")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(prog="bench/fair/memory.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--count", type=int, default=15000)
    p.add_argument("--big", type=int, default=100000)
    p.add_argument("--passes", type=int, default=2)
    a = p.parse_args()
    fairlib.need_root()
    build = fairlib.Build(["acsifs", "acsentry", "acsctl", "fair_load"])
    build.passthrough_hp()
    print(measure(build, a.count, a.big, a.passes))
    return 0


if __name__ == "__main__":
    sys.exit(fairlib.main_guard(main))
