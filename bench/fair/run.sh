#!/usr/bin/env bash
# The fair benchmark of drive A:. Mounts, all at once and each on its own backing folder on the same
# disk:
#   native   the backing folder itself
#   php      libfuse's passthrough_hp run strict (--nocache --direct-io, zero timeouts)
#   bindfs   bindfs --multithreaded, direct I/O, zero timeouts
#   acs      acsifs with no driver
#   drv      acsifs with the driver loaded, list mode (the bench folder granted), logging off
#   log      acsifs with the driver loaded, every call logged, acsmon draining the log
# then runs every workload on every system, interleaved (the order of the systems turns with each
# repetition), several repetitions, and prints per workload the median and range of each system's
# figure and of the ratios taken within each repetition. Not a test.
#
#   sudo bash bench/fair/run.sh [--quick] [--reps N] [--out FILE] [--only WORKLOAD,...]
#
# Needs root, /dev/fuse, and a C++ compiler; installs bindfs with apt-get when it is missing.
# --quick: 3 repetitions, shorter timed runs, a 20,000-entry listing folder (a few minutes).
# --only: the workloads named (see `workloads` below), e.g. --only rand16,meta16; tree_find, tree_cp
#   and tree_rm need tree_untar before them.
# ACS_FAIR_THREADS=N starts the three acsifs with --threads N.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

quick=0 reps=5 out="" only=""
while (($#)); do
  case $1 in
    --quick) quick=1; reps=3 ;;
    --reps) reps=$2; shift ;;
    --out) out=$2; shift ;;
    --only) only=$2; shift ;;
    *) echo "usage: $0 [--quick] [--reps N] [--out FILE] [--only WORKLOAD,...]" >&2; exit 2 ;;
  esac
  shift
done
if ((quick)); then secs=0.5 big=20000 mib=32; else secs=2 big=100000 mib=128; fi
tree_entries=5256

[ "$(id -u)" -eq 0 ] || { echo "run as root (it mounts)" >&2; exit 1; }
if ! command -v bindfs >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends bindfs
fi

build=${ACS_BENCH_BUILD:-build/bench-fair}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${ACS_BENCH_JOBS:-4}" --target acsifs acsentry acsmon acsctl fair_load >/dev/null
build=$(cd "$build" && pwd)
load=$build/bench/fair/fair_load

# The peer pass-through, built where the benchmark builds, from the copy kept beside the project
# (ACS_PASSTHROUGH_HP names a source folder elsewhere).
peer_src=${ACS_PASSTHROUGH_HP:-$root/../shared/peers/passthrough_hp}
[ -f "$peer_src/passthrough_hp.cc" ] || peer_src=/work/shared/peers/passthrough_hp
php_bin=$build/passthrough_hp
if [ ! -x "$php_bin" ] || [ "$peer_src/passthrough_hp.cc" -nt "$php_bin" ]; then
  g++ -O2 -std=c++17 -DHAVE_UTIMENSAT -DHAVE_POSIX_FALLOCATE -DHAVE_SETXATTR -DHAVE_SYS_XATTR_H \
    $(pkg-config --cflags fuse3) -I"$peer_src" "$peer_src/passthrough_hp.cc" -o "$php_bin" \
    $(pkg-config --libs fuse3) -lpthread
fi

work=$(mktemp -d "${ACS_FAIR_DIR:-/var/tmp}/acs-fair.XXXXXX")
chmod 755 "$work"
systems=(native php bindfs acs drv log)
pids=() fifos_open=0
cleanup() {
  set +e
  ((fifos_open)) && { exec 7>&- 8>&-; }
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for s in "${systems[@]}"; do
    mountpoint -q "$work/mnt/$s" && { fusermount3 -u "$work/mnt/$s" || umount -l "$work/mnt/$s"; }
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== preparing the backing folders in $work"
for s in "${systems[@]}"; do
  mkdir -p "$work/back/$s/BENCH" "$work/mnt/$s"
  chmod 700 "$work/back/$s"
  "$load" prepare "$work/back/$s/BENCH" "$mib"
  "$load" manyfiles "$work/back/$s/BENCH/BIG" "$big"
  echo outside >"$work/back/$s/OUTSIDE.TXT"
done
mkdir -p "$work/src"
"$load" tree "$work/src/TREE" "$tree_entries"
tar -C "$work/src" -cf "$work/tree.tar" TREE

echo "== mounting"
# passthrough_hp keeps a descriptor per known entry; raise the limit as far as this machine allows.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"
echo "   descriptors per process: $(ulimit -n)"
"$php_bin" --foreground --nocache --direct-io --nopassthrough --num-threads=16 --clone-fd \
  "$work/back/php" "$work/mnt/php" 2>"$work/php.err" &
pids+=($!)
php_pid=$!
bindfs --multithreaded -f -o direct_io,entry_timeout=0,attr_timeout=0,negative_timeout=0 \
  "$work/back/bindfs" "$work/mnt/bindfs" 2>"$work/bindfs.err" &
pids+=($!)
bindfs_pid=$!
declare -A host_pid
for s in acs drv log; do
  "$build/tools/acsifs/acsifs" --foreground --socket "$work/$s.sock" --modules "$build/acsentry" \
    ${ACS_FAIR_THREADS:+--threads $ACS_FAIR_THREADS} "$work/back/$s" "$work/mnt/$s" 2>"$work/$s.err" &
  pids+=($!)
  host_pid[$s]=$!
done
for s in php bindfs acs drv log; do
  for _ in $(seq 200); do mountpoint -q "$work/mnt/$s" && break; sleep 0.05; done
  mountpoint -q "$work/mnt/$s" || { echo "$s did not mount" >&2; cat "$work/$s.err" >&2; exit 1; }
done
for s in drv log; do
  for _ in $(seq 200); do [ -S "$work/$s.sock" ] && break; sleep 0.05; done
done
mount --bind "$work/back/native" "$work/mnt/native"

# The driver: loaded by acsctl's open of the device, list mode with A:\BENCH granted; acsctl keeps
# the handle (and so the driver) while its input stays open.
mkfifo "$work/drv.in" "$work/log.in"
"$build/tools/acsctl/acsctl" --socket "$work/drv.sock" <"$work/drv.in" >"$work/drv.ctl" 2>&1 &
pids+=($!)
"$build/tools/acsctl/acsctl" --socket "$work/log.sock" <"$work/log.in" >"$work/log.ctl" 2>&1 &
pids+=($!)
exec 7>"$work/drv.in" 8>"$work/log.in"
fifos_open=1
printf 'start\nuser BENCH\n' >&7
printf 'start\nuser BENCH\n' >&8
sleep 1
"$build/tools/acsmon/acsmon" --socket "$work/log.sock" --reads --writes --clear --interval 20 \
  >/dev/null 2>"$work/acsmon.err" &
pids+=($!)
sleep 1
for s in drv log; do
  grep -qi "error\|fail" "$work/$s.ctl" && { echo "acsctl on $s:" >&2; cat "$work/$s.ctl" >&2; exit 1; }
done
# A file outside the granted folder must be refused: the driver is deciding.
for s in drv log; do
  if cat "$work/mnt/$s/OUTSIDE.TXT" >/dev/null 2>&1; then echo "the driver on $s does not decide" >&2; exit 1; fi
done

results=$work/results.csv
: >"$results"
record() { echo "$1,$2,$3,$4" >>"$results"; }

# One timed shell step: its rate is 1 / its seconds.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print('%.4f' % (1.0 / ($t1 - $t0)))"
}

workloads=(meta1 meta4 meta16 rand1 rand4 rand16 seq128k seq4k write4k statdeep list100k tree_untar
  tree_find tree_cp tree_rm)
[ -n "$only" ] && IFS=, read -r -a workloads <<<"$only"

run_one() {  # workload system -> figure
  local w=$1 s=$2 d=$work/mnt/$2/BENCH
  case $w in
    meta1) "$load" meta "$d" 1 "$secs" ;;
    meta4) "$load" meta "$d" 4 "$secs" ;;
    meta16) "$load" meta "$d" 16 "$secs" ;;
    rand1) "$load" randread "$d/data.bin" 1 "$secs" ;;
    rand4) "$load" randread "$d/data.bin" 4 "$secs" ;;
    rand16) "$load" randread "$d/data.bin" 16 "$secs" ;;
    seq128k) "$load" seqread "$d/data.bin" 131072 ;;
    seq4k) "$load" seqread "$d/data.bin" 4096 ;;
    write4k) "$load" seqwrite "$d/WRITE.BIN" 4096 $((mib / 4)) ;;
    statdeep) "$load" statdeep "$d" "$secs" ;;
    list100k) "$load" list "$d/BIG" ;;
    tree_untar) timed tar -C "$d" --no-same-owner --no-same-permissions -xf "$work/tree.tar" ;;
    tree_find) timed find "$d/TREE" ;;
    tree_cp) rm -rf "$work/out"; timed cp -r "$d/TREE" "$work/out"; rm -rf "$work/out" ;;
    tree_rm) timed rm -r "$d/TREE" ;;
  esac
}

echo "== $reps repetitions, ${secs} s per timed run"
for ((r = 1; r <= reps; r++)); do
  # The systems' order turns with each repetition, so none always runs first or last.
  order=()
  for ((i = 0; i < ${#systems[@]}; i++)); do order+=("${systems[$(((i + r) % ${#systems[@]}))]}"); done
  for w in "${workloads[@]}"; do
    for s in "${order[@]}"; do
      v=$(run_one "$w" "$s")
      record "$r" "$w" "$s" "$v"
    done
  done
  echo "   repetition $r done"
done

# Every entry of the big folder known to each system (a listing that stats each entry), then the
# peak resident memory of each server.
for s in "${systems[@]}"; do
  v=$("$load" statall "$work/mnt/$s/BENCH/BIG" 2>>"$work/statall.err") || { v=0; echo "   statall failed on $s: $(tail -1 "$work/statall.err")"; }
  record 1 statall "$s" "$v"
done
peak() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
mem="php=$(peak "$php_pid") bindfs=$(peak "$bindfs_pid")"
for s in acs drv log; do mem="$mem $s=$(peak "${host_pid[$s]}")"; done

summary=$(python3 "$root/bench/fair/summary.py" "$results" "$mem" "$big" "$reps" "$secs" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)")
echo "$summary"
[ -n "$out" ] && { echo "$summary" >"$out"; cp "$results" "${out%.*}.csv"; }
exit 0
