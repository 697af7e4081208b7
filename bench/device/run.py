#!/usr/bin/env python3
"""The cost of the guard on the mounted drive (bench/device/run.sh hands over to this): the same
file calls (device_bench) on acsifs
  1. with no driver loaded (every call straight to the file system beneath),
  2. with the driver loaded and deciding every call (list mode, the bench folder granted),
     logging off,
  3. the same with every call logged (all filters *, reads and writes) while acsmon drains.
Builds a Release tree in build/bench-device. Needs root and /dev/fuse. Not a test.
"""
import os
import pathlib
import signal
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fair"))
import fairlib  # noqa: E402


def bench(build, folder, title):
    print(f"== {title}", flush=True)
    out = fairlib.run([build.dir / "bench/device/device_bench", "--benchmark_repetitions=3",
                       "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.5"],
                      env=dict(os.environ, ACS_BENCH_DIR=str(folder)))
    for line in out.splitlines():
        if "median" in line or "Benchmark" in line:
            print(line, flush=True)


def main():
    fairlib.need_root()
    build = fairlib.Build(["acsifs", "acsentry", "acsmon", "acsctl", "device_bench"], default="build/bench-device")
    with fairlib.Bench(build) as b:
        backing, mount, socket = b.work / "backing", b.work / "A", b.work / "device.sock"
        (backing / "BENCH").mkdir(parents=True)
        mount.mkdir()
        backing.chmod(0o700)
        (backing / "OUTSIDE.TXT").write_text("outside\n")
        b.acsifs(backing, mount, socket)
        bench(build, mount / "BENCH", "no driver")
        b.driver(socket, mount)
        bench(build, mount / "BENCH", "driver loaded, list mode, logging off")
        mon = b.acsmon(socket, output=b.work / "acsmon.out")
        bench(build, mount / "BENCH", "driver loaded, every call logged, acsmon draining")
        mon.signal(signal.SIGINT)
        mon.wait(timeout=60)
        with open(b.work / "acsmon.out") as records:
            print(f"acsmon printed {sum(1 for _ in records)} records")
    return 0


if __name__ == "__main__":
    sys.exit(fairlib.main_guard(main))
