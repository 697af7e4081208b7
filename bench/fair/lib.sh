# The pieces the fair benchmark's scripts share (sourced by run.sh, memory.sh and threads.sh): the
# Release build, the peer pass-through, a work folder removed at the end, starting the servers and
# loading the driver. Every server and helper started here is stopped and unmounted on exit.

fair_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$fair_root"

fair_need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "run as root (it mounts)" >&2; exit 1; }
}

# Builds acsifs, the driver, its tools and fair_load in a Release tree, and passthrough_hp beside
# them from the copy kept beside the project (ACS_PASSTHROUGH_HP names a source folder elsewhere).
# Sets build, load and php_bin.
fair_build() {
  build=${ACS_BENCH_BUILD:-build/bench-fair}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${ACS_BENCH_JOBS:-4}" --target acsifs acsentry acsmon acsctl fair_load >/dev/null
  build=$(cd "$build" && pwd)
  load=$build/bench/fair/fair_load
  local peer_src=${ACS_PASSTHROUGH_HP:-$fair_root/../shared/peers/passthrough_hp}
  [ -f "$peer_src/passthrough_hp.cc" ] || peer_src=/work/shared/peers/passthrough_hp
  php_bin=$build/passthrough_hp
  if [ ! -x "$php_bin" ] || [ "$peer_src/passthrough_hp.cc" -nt "$php_bin" ]; then
    g++ -O2 -std=c++17 -DHAVE_UTIMENSAT -DHAVE_POSIX_FALLOCATE -DHAVE_SETXATTR -DHAVE_SYS_XATTR_H \
      $(pkg-config --cflags fuse3) -I"$peer_src" "$peer_src/passthrough_hp.cc" -o "$php_bin" \
      $(pkg-config --libs fuse3) -lpthread
  fi
}

fair_pids=() fair_mounts=() fair_fds=()

fair_cleanup() {
  set +e
  local fd p m
  for fd in "${fair_fds[@]}"; do eval "exec $fd>&-"; done
  for p in "${fair_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${fair_pids[@]}"; do wait "$p" 2>/dev/null; done
  for m in "${fair_mounts[@]}"; do
    mountpoint -q "$m" && { fusermount3 -u "$m" 2>/dev/null || umount "$m" 2>/dev/null || umount -l "$m"; }
  done
  [ -n "${work:-}" ] && rm -rf "$work"
}

# A work folder under /var/tmp (ACS_FAIR_DIR), removed with everything in it at exit. Sets work.
fair_workdir() {
  work=$(mktemp -d "${ACS_FAIR_DIR:-/var/tmp}/acs-fair.XXXXXX")
  chmod 755 "$work"
  trap fair_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

# passthrough_hp keeps a descriptor per known entry; the limit is raised as far as this machine
# allows before any server starts.
fair_raise_descriptors() {
  ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

fair_wait_mounted() {  # mount-point error-file
  local _
  for _ in $(seq 400); do mountpoint -q "$1" && return 0; sleep 0.05; done
  echo "$1 did not mount" >&2
  cat "$2" >&2
  exit 1
}

# Each start_* below mounts BACKING at MOUNT and sets server_pid.
fair_start_php() {  # backing mount
  "$php_bin" --foreground --nocache --direct-io --nopassthrough --num-threads=16 --clone-fd \
    "$1" "$2" 2>"$2.err" &
  server_pid=$!
  fair_pids+=("$server_pid") fair_mounts+=("$2")
  fair_wait_mounted "$2" "$2.err"
}

fair_start_bindfs() {  # backing mount
  bindfs --multithreaded -f -o direct_io,entry_timeout=0,attr_timeout=0,negative_timeout=0 \
    "$1" "$2" 2>"$2.err" &
  server_pid=$!
  fair_pids+=("$server_pid") fair_mounts+=("$2")
  fair_wait_mounted "$2" "$2.err"
}

fair_start_native() {  # backing mount
  mount --bind "$1" "$2"
  fair_mounts+=("$2")
  server_pid=""
}

# acsifs with its device socket at SOCKET and the driver module from the build, served open with
# no driver until a run loads it; THREADS empty leaves the host's default.
fair_start_acsifs() {  # backing mount socket [threads]
  "$build/acsifs/program/acsifs" --foreground --open --socket "$3" --modules "$build/acsentry" \
    ${4:+--threads $4} "$1" "$2" 2>"$2.err" &
  server_pid=$!
  fair_pids+=("$server_pid") fair_mounts+=("$2")
  fair_wait_mounted "$2" "$2.err"
  local _
  for _ in $(seq 400); do [ -S "$3" ] && return 0; sleep 0.05; done
  echo "no device socket at $3" >&2
  exit 1
}

# The driver loaded over SOCKET by acsctl's open of the device, list mode with A:\BENCH granted;
# acsctl keeps the handle (and so the driver) while its input, a fifo held open here, stays open.
# The driver must then refuse OUTSIDE.TXT at MOUNT (a file outside the granted folder): it decides.
fair_load_driver() {  # socket mount
  local fifo=$1.in out=$1.ctl fd _
  mkfifo "$fifo"
  "$build/tools/acsctl/acsctl" --socket "$1" <"$fifo" >"$out" 2>&1 &
  fair_pids+=($!)
  exec {fd}>"$fifo"
  fair_fds+=("$fd")
  printf 'start\nuser BENCH\n' >&"$fd"
  # acsctl answers each command with a line: "ok" or "error N".
  for _ in $(seq 400); do
    [ "$(grep -c '^ok\|^error' "$out")" -ge 2 ] && break
    sleep 0.05
  done
  if [ "$(grep -c '^ok' "$out")" -lt 2 ] || grep -qi "error\|fail" "$out"; then echo "acsctl on $1:" >&2; cat "$out" >&2; exit 1; fi
  if cat "$2/OUTSIDE.TXT" >/dev/null 2>&1; then echo "the driver at $2 does not decide" >&2; exit 1; fi
}

# acsmon draining the log of the driver at SOCKET every 20 ms, every call logged.
fair_start_acsmon() {  # socket
  "$build/tools/acsmon/acsmon" --socket "$1" --reads --writes --clear --interval 20 \
    >/dev/null 2>"$1.acsmon.err" &
  fair_pids+=($!)
}

# VmHWM and VmRSS (KiB) of a process.
fair_peak() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
fair_rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
