#!/usr/bin/env bash
# The cost of the guard on the mounted drive: the same file calls on acsifs
#   1. with no driver loaded (every call straight to the file system beneath),
#   2. with the driver loaded and deciding every call (list mode, the bench folder granted),
#      logging off,
#   3. the same with every call logged (all filters *, reads and writes) while acsmon drains.
# Builds a Release tree in build/bench-device. Needs root and /dev/fuse. Not a test.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ACS_BENCH_BUILD:-build/bench-device}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target acsifs acsentry acsmon acsctl device_bench >/dev/null

work=$(mktemp -d /tmp/acs-bench.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/backing/BENCH" "$work/A"
chmod 700 "$work/backing"
socket=$work/device.sock
host_pid="" ctl_pid="" mon_pid=""
cleanup() {
  set +e
  [ -n "$mon_pid" ] && kill -INT "$mon_pid" && wait "$mon_pid"
  [ -n "$ctl_pid" ] && kill "$ctl_pid" && wait "$ctl_pid"
  [ -n "$host_pid" ] && kill "$host_pid" && wait "$host_pid"
  mountpoint -q "$work/A" && fusermount3 -u "$work/A"
  rm -rf "$work"
}
trap cleanup EXIT

"$build/acsifs/program/acsifs" --foreground --drive A --open --socket "$socket" --modules "$build/acsentry" \
  "$work/backing" "$work/A" 2>"$work/acsifs.err" &
host_pid=$!
for _ in $(seq 100); do mountpoint -q "$work/A" && [ -S "$socket" ] && break; sleep 0.1; done

bench() {
  echo "== $1"
  ACS_BENCH_DIR=$work/A/BENCH "$build/bench/device/device_bench" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 | grep -E 'median|Benchmark'
}

bench "no driver"

mkfifo "$work/ctl.in"
"$build/tools/acsctl/acsctl" --socket "$socket" <"$work/ctl.in" >"$work/ctl.out" &
ctl_pid=$!
exec 7>"$work/ctl.in"
printf 'start\nuser BENCH\n' >&7
sleep 0.5
bench "driver loaded, list mode, logging off"

"$build/tools/acsmon/acsmon" --socket "$socket" --reads --writes --clear --interval 20 \
  >"$work/acsmon.out" 2>/dev/null &
mon_pid=$!
sleep 0.5
bench "driver loaded, every call logged, acsmon draining"
kill -INT "$mon_pid"; wait "$mon_pid" || true; mon_pid=""
echo "acsmon printed $(wc -l <"$work/acsmon.out") records"
exec 7>&-
wait "$ctl_pid" || true; ctl_pid=""
