#!/usr/bin/env bash
# A long run of every fuzz target: each until it has made RUNS executions (10 million by default),
# JOBS targets at a time under nice. The corpus each run grows is kept in build/fuzz-corpus/<target>
# (the committed seeds under tests/fuzz/<target>/corpus are only read), so a later run goes on from
# it. Findings (crash-*, leak-*, timeout-*) are left in build/fuzz-corpus/<target>/findings; each
# target's log is build/fuzz-corpus/<target>.log. At the end a line per target gives its executions
# and executions per second. Exit status is non-zero when any target found something.
#
#   bash scripts/fuzz.sh [RUNS [JOBS [TARGET...]]]
#
# FUZZ_SECONDS, when set, also ends each target's run after that many seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

runs=${1:-10000000}
jobs=${2:-2}
shift $(( $# > 2 ? 2 : $# )) || true

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DACS_FUZZ=ON -DACS_BENCH=OFF >/dev/null
cmake --build build/fuzz --target acs_fuzz_tests -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/*/; do
    [ -f "$dir/CMakeLists.txt" ] && targets+=("$(basename "$dir")")
  done
fi

out=$(pwd)/build/fuzz-corpus
mkdir -p "$out"

run_one() {
  local name=$1 runs=$2 out=$3
  local binary
  binary=$(pwd)/build/fuzz/tests/fuzz/$name/fuzz_$name
  local corpus=$out/$name seeds=$(pwd)/tests/fuzz/$name/corpus
  mkdir -p "$corpus" "$corpus/findings"
  local args=("-runs=$runs" -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$corpus/findings/" "$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  [ -n "${FUZZ_SECONDS:-}" ] && args=("-max_total_time=$FUZZ_SECONDS" "${args[@]}")
  # Every path is absolute: the accounts target works in a folder of its own.
  if nice -n 10 "$binary" "${args[@]}" >"$out/$name.log" 2>&1; then
    status=ok
  else
    status=FOUND
  fi
  local execs speed
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$name.log" | grep -o '[0-9]*$' || echo '?')
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$out/$name.log" | grep -o '[0-9]*$' || echo '?')
  printf '%-12s %-6s %12s executions %8s per second\n' "$name" "$status" "$execs" "$speed"
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$runs" "$out" | tee "$out/summary"
! grep -q ' FOUND ' "$out/summary"
