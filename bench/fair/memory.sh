#!/usr/bin/env bash
# Memory per known node, and peak memory with many entries known: strict passthrough_hp and acsifs
# (no driver, and the driver loaded in list mode) each freshly mounted on its own backing folder
# with one folder of COUNT empty files, and acsifs alone on folders of BIG files. Each server's
# VmRSS and VmHWM are read once it is up (the empty mount, the driver loaded where it runs) and
# after each pass of a listing that stats every entry (every entry then known to the kernel and so
# to the server); the growth over the empty mount divided by the entries known is the figure per
# known node. Prints Markdown on stdout, progress on stderr. Not a test.
#
#   sudo bash bench/fair/memory.sh [--count N] [--big N] [--passes N]
#
# passthrough_hp keeps one descriptor per known entry, so COUNT (default 15,000) must stay below
# the descriptor limit; BIG (default 100,000) is measured on acsifs only.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

count=15000 big=100000 passes=2
while (($#)); do
  case $1 in
    --count) count=$2; shift ;;
    --big) big=$2; shift ;;
    --passes) passes=$2; shift ;;
    *) echo "usage: $0 [--count N] [--big N] [--passes N]" >&2; exit 2 ;;
  esac
  shift
done

fair_need_root
fair_build
fair_workdir
fair_raise_descriptors

# name entries: the systems, each with the number of entries its folder holds.
systems=(php acs drv acsbig drvbig)
declare -A entries=([php]=$count [acs]=$count [drv]=$count [acsbig]=$big [drvbig]=$big)
echo "== preparing the backing folders in $work" >&2
for s in "${systems[@]}"; do
  mkdir -p "$work/back/$s/BENCH" "$work/mnt/$s"
  chmod 700 "$work/back/$s"
  "$load" manyfiles "$work/back/$s/BENCH/MANY" "${entries[$s]}"
  echo outside >"$work/back/$s/OUTSIDE.TXT"
done

echo "== mounting" >&2
declare -A server
fair_start_php "$work/back/php" "$work/mnt/php"
server[php]=$server_pid
for s in acs drv acsbig drvbig; do
  fair_start_acsifs "$work/back/$s" "$work/mnt/$s" "$work/$s.sock" ""
  server[$s]=$server_pid
done
for s in drv drvbig; do fair_load_driver "$work/$s.sock" "$work/mnt/$s"; done

descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
per_node() { python3 -c "print('%.0f' % (($2 - $1) * 1024.0 / $3))"; }

declare -A rss0 hwm0 rss1 hwm1 fds
for s in "${systems[@]}"; do
  p=${server[$s]}
  rss0[$s]=$(fair_rss "$p") hwm0[$s]=$(fair_peak "$p")
done
for s in "${systems[@]}"; do
  echo "== $s: $passes passes over ${entries[$s]} entries" >&2
  for ((i = 1; i <= passes; i++)); do
    "$load" statall "$work/mnt/$s/BENCH/MANY" >/dev/null
  done
  p=${server[$s]}
  rss1[$s]=$(fair_rss "$p") hwm1[$s]=$(fair_peak "$p") fds[$s]=$(descriptors "$p")
done

name_of() {
  case $1 in
    php) echo "passthrough_hp" ;;
    acs | acsbig) echo "acsifs, no driver" ;;
    drv | drvbig) echo "acsifs, driver in list mode" ;;
  esac
}
echo "Memory per known node: each server freshly mounted, then $passes listings that stat every entry"
echo "of a folder (KiB; per node in bytes, the growth over the empty mount divided by the entries known):"
echo
echo "| server | entries known | empty: VmRSS / VmHWM | after: VmRSS / VmHWM | per node: RSS / HWM | descriptors |"
echo "| --- | --- | --- | --- | --- | --- |"
for s in "${systems[@]}"; do
  n=${entries[$s]}
  printf '| %s | %s | %s / %s | %s / %s | %s / %s | %s |\n' "$(name_of "$s")" "$n" "${rss0[$s]}" "${hwm0[$s]}" \
    "${rss1[$s]}" "${hwm1[$s]}" "$(per_node "${rss0[$s]}" "${rss1[$s]}" "$n")" \
    "$(per_node "${hwm0[$s]}" "${hwm1[$s]}" "$n")" "${fds[$s]}"
done
echo
python3 - "${hwm0[php]}" "${hwm1[php]}" "$count" "${hwm1[drv]}" "${hwm1[drvbig]}" "$big" "$(ulimit -n)" <<'EOF'
import sys
php0, php1, count, drv, drvbig, big, limit = (float(v) for v in sys.argv[1:])
r = drv / php1
print(f"Peak (VmHWM) with {count:,.0f} entries known, acsifs with the driver over passthrough_hp: {r:.2f}"
      f" (goal at most 2: {'met' if r <= 2 else 'not met'}).")
est = php0 + (php1 - php0) * big / count
why = (f"passthrough_hp cannot be measured here: it keeps a descriptor per known entry and the"
       f" process may hold {limit:,.0f}" if big >= limit else "passthrough_hp was not measured")
print(f"With {big:,.0f} entries known {why}. Its figure per node at {count:,.0f} entries"
      f" puts it at about {est:,.0f} KiB; acsifs with the driver measured {drvbig:,.0f} KiB, {drvbig / est:.2f}"
      f" of that estimate.")
EOF
