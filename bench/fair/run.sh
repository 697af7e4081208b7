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
#   sudo bash bench/fair/run.sh [--quick] [--reps N] [--out FILE] [--only WORKLOAD,...] [--no-memory]
#
# Needs root, /dev/fuse, and a C++ compiler; installs bindfs with apt-get when it is missing.
# --quick: 3 repetitions, shorter timed runs, a 20,000-entry listing folder (a few minutes).
# --only: the workloads named (see `workloads` below), e.g. --only rand16,meta16; tree_find, tree_cp
#   and tree_rm need tree_untar before them. With --only the memory run (memory.sh) is left out.
# --no-memory: leaves out the memory run that otherwise follows the workloads.
# ACS_FAIR_THREADS=N starts the three acsifs with --threads N.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

quick=0 reps=5 out="" only="" memory=1
while (($#)); do
  case $1 in
    --quick) quick=1; reps=3 ;;
    --reps) reps=$2; shift ;;
    --out) out=$2; shift ;;
    --only) only=$2; memory=0; shift ;;
    --no-memory) memory=0 ;;
    *) echo "usage: $0 [--quick] [--reps N] [--out FILE] [--only WORKLOAD,...] [--no-memory]" >&2; exit 2 ;;
  esac
  shift
done
if ((quick)); then secs=0.5 big=20000 mib=32; else secs=2 big=100000 mib=128; fi
tree_entries=5256
# The folders of the growth cycles: 100 entries and 100,000, in both modes.
grow_small=100 grow_big=100000

fair_need_root
if ! command -v bindfs >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends bindfs
fi
fair_build
fair_workdir
systems=(native php bindfs acs drv log)

echo "== preparing the backing folders in $work"
for s in "${systems[@]}"; do
  mkdir -p "$work/back/$s/BENCH" "$work/mnt/$s"
  chmod 700 "$work/back/$s"
  "$load" prepare "$work/back/$s/BENCH" "$mib"
  "$load" manyfiles "$work/back/$s/BENCH/BIG" "$big"
  "$load" manyfiles "$work/back/$s/BENCH/GROW100" "$grow_small"
  "$load" manyfiles "$work/back/$s/BENCH/GROW100K" "$grow_big"
  echo outside >"$work/back/$s/OUTSIDE.TXT"
done
mkdir -p "$work/src"
"$load" tree "$work/src/TREE" "$tree_entries"
tar -C "$work/src" -cf "$work/tree.tar" TREE

echo "== mounting"
fair_raise_descriptors
echo "   descriptors per process: $(ulimit -n)"
declare -A server
fair_start_php "$work/back/php" "$work/mnt/php"
server[php]=$server_pid
fair_start_bindfs "$work/back/bindfs" "$work/mnt/bindfs"
server[bindfs]=$server_pid
for s in acs drv log; do
  fair_start_acsifs "$work/back/$s" "$work/mnt/$s" "$work/$s.sock" "${ACS_FAIR_THREADS:-}"
  server[$s]=$server_pid
done
fair_start_native "$work/back/native" "$work/mnt/native"
# The driver in list mode with A:\BENCH granted on drv and log; log logs every call, drained.
fair_load_driver "$work/drv.sock" "$work/mnt/drv"
fair_load_driver "$work/log.sock" "$work/mnt/log"
fair_start_acsmon "$work/log.sock"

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

workloads=(meta1 meta4 meta16 rand1 rand4 rand16 seq128k seq4k write4k grow statdeep
  list100k tree_untar tree_find tree_cp tree_rm)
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
    grow) "$load" grow "$d/GROW100" "$d/GROW100K" "$secs" ;;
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
      if [ "$w" = grow ]; then  # two figures: the small folder's and the large one's
        record "$r" grow100 "$s" "${v% *}"
        record "$r" grow100k "$s" "${v#* }"
      else
        record "$r" "$w" "$s" "$v"
      fi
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
mem="php=$(fair_peak "${server[php]}") bindfs=$(fair_peak "${server[bindfs]}")"
for s in acs drv log; do mem="$mem $s=$(fair_peak "${server[$s]}")"; done

summary=$(python3 "$fair_root/bench/fair/summary.py" "$results" "$mem" "$big" "$reps" "$secs" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$grow_small" "$grow_big")
[ -n "$out" ] && cp "$results" "${out%.*}.csv"
# Everything of this run is stopped and removed before the memory run mounts its own servers.
fair_cleanup
trap - EXIT
if ((memory)); then
  summary="$summary"$'\n\n'"$(bash "$fair_root/bench/fair/memory.sh")"
fi
echo "$summary"
[ -n "$out" ] && echo "$summary" >"$out"
exit 0
